// Handles of a voxtral_realtime model's weight tensors (in the model's tensor-metadata context)
// and the binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "graph/causal_lm_decoder.h"
#include "sornak.h"

namespace sornak::voxtral_realtime {

// One causal encoder layer: RMS norms, rotary attention (no key bias), SwiGLU with a down bias.
struct EncoderLayer {
    ggml_tensor * norm_attn = nullptr;  // [d]
    ggml_tensor * q_w = nullptr;        // [d, Ne]
    ggml_tensor * q_b = nullptr;        // [Ne]
    ggml_tensor * k_w = nullptr;        // [d, Ne]
    ggml_tensor * v_w = nullptr;        // [d, Ne]
    ggml_tensor * v_b = nullptr;        // [Ne]
    ggml_tensor * out_w = nullptr;      // [Ne, d]
    ggml_tensor * out_b = nullptr;      // [d]
    ggml_tensor * norm_ffn = nullptr;   // [d]
    ggml_tensor * gate_w = nullptr;     // [d, F]
    ggml_tensor * up_w = nullptr;       // [d, F]
    ggml_tensor * down_w = nullptr;     // [F, d]
    ggml_tensor * down_b = nullptr;     // [d]
};

// The time conditioning of one decoder layer: its feed-forward norm is scaled by
// 1 + linear_2 · GELU(linear_1 · t(delay)).
struct AdaLayer {
    ggml_tensor * linear_1 = nullptr;  // [H, A]
    ggml_tensor * linear_2 = nullptr;  // [A, H]
};

struct Weights {
    ggml_tensor * conv0_w = nullptr;   // [3, M, d]
    ggml_tensor * conv0_b = nullptr;   // [d]
    ggml_tensor * conv1_w = nullptr;   // [3, d, d]
    ggml_tensor * conv1_b = nullptr;   // [d]
    ggml_tensor * enc_norm = nullptr;  // [d]
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * proj1_w = nullptr;     // [In, H]
    ggml_tensor * proj2_w = nullptr;     // [H, H]
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<LmFileBlock> dec_layers;
    std::vector<AdaLayer> ada;
    ggml_tensor * output_norm = nullptr;  // [H]
    ggml_tensor * inv_freq = nullptr;     // [E / 2]
};

// Checks every tensor (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT for a null
// context; GGUF_LOAD_ERROR, logged, at the first tensor that fails.
sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * out);

}  // namespace sornak::voxtral_realtime
