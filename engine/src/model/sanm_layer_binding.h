// Binding one SAN-M encoder layer as the model files store it.
#pragma once

#include <cstdint>
#include <string>

#include "graph/sanm.h"
#include "model/tensor_binder.h"

namespace sornak {

// prefix + ".norm_attn.{weight,bias}" [in], ".attn.qkv.{weight,bias}" [in, 3M] / [3M],
// ".attn.out.{weight,bias}" [M, M] / [M], ".attn.fsmn.weight" [K, 1, M] (F32 or F16),
// ".norm_ffn.{weight,bias}" [M], ".ffn.fc1.{weight,bias}" [M, F] / [F], ".ffn.fc2.{weight,bias}"
// [F, M] / [M], in that order; `in` is the layer's input width (M for all but a first layer).
void bind_sanm_layer(TensorBinder & b, const std::string & prefix, int64_t in, int64_t d_model, int64_t d_ff,
                     int64_t kernel, SanmLayerWeights * out);

}  // namespace sornak
