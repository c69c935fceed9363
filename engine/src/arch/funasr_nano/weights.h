// Handles of a funasr_nano model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/hparams.h"
#include "graph/audio_encoder_block.h"
#include "graph/causal_lm_decoder.h"
#include "graph/sanm.h"
#include "graph/sanm_encoder.h"
#include "sornak.h"

namespace sornak::funasr_nano {

// One transformer block of the adaptor: the tensors of the speech-LLMs' audio encoder block (its
// forward differs: ReLU and the file's epsilon).
using AdaptorBlock = AudioEncoderBlock;

// One decoder block: the file's separate gate and up matrices, and in `lm` what the core's block
// builders read (its gate_up is the packed matrix made at load).
using DecoderLayer = LmFileBlock;

struct FunAsrNanoWeights {
    SanmEncoderWeights encoder;
    ggml_tensor * linear1_w = nullptr;  // [E, Pf]
    ggml_tensor * linear1_b = nullptr;
    ggml_tensor * linear2_w = nullptr;  // [Pf, L]
    ggml_tensor * linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor;
    ggml_tensor * token_embd = nullptr;  // [D, V], also the output head
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor * output_norm = nullptr;  // [D]
};

// One SAN-M layer named `prefix` + ".norm_attn.weight" and so on, of input width `in`.
// GGUF_LOAD_ERROR, logged, at the first tensor that fails.
sornak_status bind_encoder_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                 int64_t d_ff, int64_t kernel, SanmLayerWeights * out);

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR, logged, at the first tensor that fails.
sornak_status bind_weights(ggml_context * ctx, const FunAsrNanoHparams & hp, FunAsrNanoWeights * out);

}  // namespace sornak::funasr_nano
