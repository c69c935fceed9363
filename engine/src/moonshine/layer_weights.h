// The block layouts the moonshine family shares: the handles of one encoder block and one gated
// decoder block (in the model's tensor-metadata context) and their binding, which both moonshine
// architectures run on.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "model/tensor_binder.h"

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

// One encoder block "enc.blocks.<index>." (width D, M = heads × head size, feed-forward F) and one
// decoder block "dec.blocks.<index>." (width D, gated feed-forward G): the layouts both moonshine
// architectures share.
void bind_encoder_layer(TensorBinder & b, int index, int64_t D, int64_t M, int64_t F, EncoderLayerWeights & l);
void bind_decoder_layer(TensorBinder & b, int index, int64_t D, int64_t G, DecoderLayerWeights & l);

}  // namespace sornak::moonshine
