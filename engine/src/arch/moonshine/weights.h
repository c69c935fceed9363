// Handles of a moonshine model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine/hparams.h"
#include "model/tensor_binder.h"
#include "sornak.h"

namespace sornak::moonshine {

struct EncoderLayerWeights {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * q_w = nullptr;  // [D, D]; the streaming encoder's [D, heads × head size]
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [D, F]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [F, D]
    ggml_tensor * fc2_b = nullptr;
};

struct DecoderLayerWeights {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * self_q_w = nullptr;  // [D, D]
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [D, 2G]: value half, then gate half
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [G, D]
    ggml_tensor * fc2_b = nullptr;
};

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

// One encoder block "enc.blocks.<index>." (width D, M = heads × head size, feed-forward F) and one
// decoder block "dec.blocks.<index>." (width D, gated feed-forward G): the layouts the streaming
// architecture shares.
void bind_encoder_layer(TensorBinder & b, int index, int64_t D, int64_t M, int64_t F, EncoderLayerWeights & l);
void bind_decoder_layer(TensorBinder & b, int index, int64_t D, int64_t G, DecoderLayerWeights & l);

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const MoonshineHParams & hp, MoonshineWeights * out);

}  // namespace sornak::moonshine
