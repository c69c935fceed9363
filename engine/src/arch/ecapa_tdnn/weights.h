// The weight tensors of an ECAPA-TDNN language identifier, bound by name with their shapes and
// types checked against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <array>
#include <string>

#include "arch/ecapa_tdnn/hparams.h"
#include "sornak.h"

namespace sornak::ecapa_tdnn {

// A layer followed by a folded batch norm: y = BN(ReLU(weight x x + bias)).
struct Tdnn {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * bn_scale = nullptr;
    ggml_tensor * bn_shift = nullptr;
};

inline constexpr int kBranches = kRes2Scale - 1;

struct BlockWeights {
    Tdnn tdnn1;                            // [H, H]
    std::array<Tdnn, kBranches> branches;  // convolutions [D, D, K]
    Tdnn tdnn2;                            // [H, H]
    ggml_tensor * se_c1_w = nullptr;       // [H, S]
    ggml_tensor * se_c1_b = nullptr;
    ggml_tensor * se_c2_w = nullptr;  // [S, H]
    ggml_tensor * se_c2_b = nullptr;
};

struct Weights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft / 2 + 1, N]; the front end keeps its own copy
    Tdnn stage0;                             // weight [N, H, K0]
    ggml_tensor * stage0_im2col = nullptr;   // derived at load: [R, H], one row per output channel
    std::array<BlockWeights, kBlocks> blocks;
    ggml_tensor * mfa_w1 = nullptr;  // [H, M], one per block output
    ggml_tensor * mfa_w2 = nullptr;
    ggml_tensor * mfa_w3 = nullptr;
    ggml_tensor * mfa_bias = nullptr;
    ggml_tensor * mfa_bn_scale = nullptr;
    ggml_tensor * mfa_bn_shift = nullptr;
    ggml_tensor * asp_x_w = nullptr;  // [M, A]
    ggml_tensor * asp_mean_w = nullptr;
    ggml_tensor * asp_std_w = nullptr;
    ggml_tensor * asp_bias = nullptr;
    ggml_tensor * asp_bn_scale = nullptr;
    ggml_tensor * asp_bn_shift = nullptr;
    ggml_tensor * attn_w = nullptr;  // [A, M]
    ggml_tensor * attn_b = nullptr;
    ggml_tensor * fc_w = nullptr;  // [2M, E]
    ggml_tensor * fc_b = nullptr;
    ggml_tensor * cls_l1_w = nullptr;  // [E, G]
    ggml_tensor * cls_l1_b = nullptr;
    ggml_tensor * cls_out_w = nullptr;  // [G, L]
    ggml_tensor * cls_out_b = nullptr;
};

// prefix + ".weight" [in, out] (matrix types) and prefix + ".bias", ".bn.scale", ".bn.shift" [out].
// GGUF_LOAD_ERROR after the binder's message.
sornak_status bind_linear(ggml_context * weights, const std::string & prefix, int64_t in, int64_t out, Tdnn * record);

// Every tensor but the derived one, in table order; GGUF_LOAD_ERROR at the first failure.
// INVALID_ARGUMENT for a null context.
sornak_status bind_weights(ggml_context * weights, const Hparams & hp, Weights * out);

}  // namespace sornak::ecapa_tdnn
