// Handles of a moonshine model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/hparams.h"
#include "model/tensor_binder.h"
#include "moonshine/layer_weights.h"
#include "sornak.h"

namespace sornak::moonshine {

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;  // [k0, 1, c0], no bias
    ggml_tensor * conv1_w = nullptr;  // [k1, c0, c1]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;  // [k2, c1, c2]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv_norm_w = nullptr;  // group norm after the first convolution
    ggml_tensor * conv_norm_b = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    std::vector<EncoderLayerWeights> enc_layers;
    ggml_tensor * token_embd = nullptr;  // [D, V], also the output projection
    ggml_tensor * dec_final_norm_w = nullptr;
    std::vector<DecoderLayerWeights> dec_layers;
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const MoonshineHParams & hp, MoonshineWeights * out);

}  // namespace sornak::moonshine
