// Handles of a moss model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moss/hparams.h"
#include "graph/audio_encoder_block.h"
#include "graph/causal_lm_decoder.h"
#include "sornak.h"

namespace sornak::moss {

// One block of the audio encoder; its key projection has no bias.
using EncoderBlock = AudioEncoderBlock;

// One decoder block: the file's separate gate and up matrices, and in `lm` what the core's block
// builders read (its gate_up is the packed matrix made at load).
using DecoderBlock = LmFileBlock;

struct Weights {
    ggml_tensor * conv0_w = nullptr;  // [3, mels, D]
    ggml_tensor * conv0_b = nullptr;  // [D]
    ggml_tensor * conv1_w = nullptr;  // [3, D, D]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;  // [D, max_source_positions]
    ggml_tensor * final_norm_w = nullptr;
    ggml_tensor * final_norm_b = nullptr;
    std::vector<EncoderBlock> enc_blocks;
    ggml_tensor * adaptor_fc1_w = nullptr;  // [merge × D, H]
    ggml_tensor * adaptor_fc1_b = nullptr;
    ggml_tensor * adaptor_fc2_w = nullptr;  // [H, H]
    ggml_tensor * adaptor_fc2_b = nullptr;
    ggml_tensor * adaptor_norm_w = nullptr;
    ggml_tensor * adaptor_norm_b = nullptr;
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<DecoderBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// Checks every tensor in the order of Weights, layer by layer (presence, type, exact shape) and
// fills `out`. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR, logged, at the first tensor
// that fails.
sornak_status bind_weights(ggml_context * ctx, const HParams & hp, Weights * out);

}  // namespace sornak::moss
