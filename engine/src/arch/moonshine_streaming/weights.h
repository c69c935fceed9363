// Handles of a moonshine-streaming model's weight tensors (in the model's tensor-metadata context)
// and the binding that checks each against the hyper-parameters. The blocks have moonshine's
// layout and names.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "moonshine/layer_weights.h"
#include "sornak.h"

namespace sornak::moonshine_streaming {

using EncoderBlock = moonshine::EncoderLayerWeights;  // q, k, v [d, heads × head_dim], out back to d
using DecoderBlock = moonshine::DecoderLayerWeights;

struct Weights {
    ggml_tensor * comp_log_k = nullptr;  // [1]: the embedder's compressor log-gain
    ggml_tensor * embed_w = nullptr;     // [frame_len, d]
    ggml_tensor * conv1_w = nullptr;     // [5, d, 2d]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;  // [5, 2d, d]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<EncoderBlock> enc_blocks;
    ggml_tensor * pos_emb = nullptr;       // [d, max_position]
    ggml_tensor * adapter_proj = nullptr;  // [d, D]; only with adapter_has_proj
    ggml_tensor * token_embd = nullptr;    // [D, V]
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * lm_head = nullptr;  // [D, V]
    std::vector<DecoderBlock> dec_blocks;
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const HParams & hp, Weights * out);

}  // namespace sornak::moonshine_streaming
