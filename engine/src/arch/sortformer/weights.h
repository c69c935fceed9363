// A sortformer diarizer's weights: its FastConformer encoder (the parakeet layout, looked up by
// name) and its head (projection, post-norm transformer, speaker heads; shapes checked).
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/sortformer/hparams.h"
#include "fastconformer/weights.h"
#include "sornak.h"

namespace sornak::sortformer {

struct TransformerLayerWeights {
    ggml_tensor * norm_1_w = nullptr;  // [H]
    ggml_tensor * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr;  // [H, H]
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr;
    ggml_tensor * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr;  // [H, F]
    ggml_tensor * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr;  // [F, H]
    ggml_tensor * ff_out_b = nullptr;
};

struct SortformerHeadWeights {
    ggml_tensor * encoder_proj_w = nullptr;  // [D, H]
    ggml_tensor * encoder_proj_b = nullptr;
    std::vector<TransformerLayerWeights> layers;
    ggml_tensor * fc1_w = nullptr;  // [H, H]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr;  // [H, S]
    ggml_tensor * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr;  // [2H, S]; bound and checked, not used by the forward
    ggml_tensor * spk_head_b = nullptr;
};

// The twelve pre-encode tensors and every block's tensors (all biases, batch-norm statistics)
// under `prefix` (null: none), looked up by name only. GGUF_LOAD_ERROR (logged) at the first
// missing one.
sornak_status bind_encoder_weights(ggml_context * weights, const fastconformer::EncoderHparams & hp,
                                   fastconformer::EncoderWeights * out, const char * prefix);

// The head tensors under `prefix`, their first two dimensions checked (a negative
// hyper-parameter skips its dimension). GGUF_LOAD_ERROR (logged) at the first failure.
sornak_status bind_weights(ggml_context * weights, const SortformerHparams & hp, SortformerHeadWeights * out,
                           const char * prefix);

}  // namespace sornak::sortformer
