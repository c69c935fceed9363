// Binding SAN-M encoder layers, and the whole encoder, as the model files store them.
#pragma once

#include <cstdint>
#include <string>

#include "graph/sanm.h"
#include "graph/sanm_encoder.h"
#include "model/tensor_binder.h"

namespace sornak {

// prefix + ".norm_attn.{weight,bias}" [in], ".attn.qkv.{weight,bias}" [in, 3M] / [3M],
// ".attn.out.{weight,bias}" [M, M] / [M], ".attn.fsmn.weight" [K, 1, M] (F32 or F16),
// ".norm_ffn.{weight,bias}" [M], ".ffn.fc1.{weight,bias}" [M, F] / [F], ".ffn.fc2.{weight,bias}"
// [F, M] / [M], in that order; `in` is the layer's input width (M for all but a first layer).
void bind_sanm_layer(TensorBinder & b, const std::string & prefix, int64_t in, int64_t d_model, int64_t d_ff,
                     int64_t kernel, SanmLayerWeights * out);

// The layer above through its own binder: GGUF_LOAD_ERROR, logged under `name`, at the first
// tensor that fails; INVALID_ARGUMENT for a null context or record.
sornak_status bind_sanm_layer(ggml_context * ctx, const char * name, const std::string & prefix, int64_t in,
                              int64_t d_model, int64_t d_ff, int64_t kernel, SanmLayerWeights * out);

// "enc.encoders0.0" of width d_input, "enc.encoders.<i>" for i < n_blocks − 1, "enc.after_norm",
// "enc.tp_encoders.<i>" for i < tp_blocks, "enc.tp_norm", in that order. A stack is filled layer
// by layer, so that a count the file's tensors do not back allocates nothing past the first gap.
void bind_sanm_encoder(TensorBinder & b, int64_t d_input, int64_t d_model, int64_t d_ff, int64_t kernel,
                       int32_t n_blocks, int32_t tp_blocks, SanmEncoderWeights * out);

}  // namespace sornak
