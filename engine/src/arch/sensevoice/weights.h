// Handles of a sensevoice model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <string>

#include "arch/sensevoice/hparams.h"
#include "graph/sanm_encoder.h"
#include "sornak.h"

namespace sornak::sensevoice {

struct SenseVoiceWeights {
    ggml_tensor * cmvn_shift = nullptr;    // [Di]
    ggml_tensor * cmvn_scale = nullptr;    // [Di]
    ggml_tensor * prefix_table = nullptr;  // "enc.embed.weight" [Di, 16]
    SanmEncoderWeights encoder;
    ggml_tensor * ctc_w = nullptr;  // [Dm, V]
    ggml_tensor * ctc_b = nullptr;  // [V]
};

// One SAN-M layer named `prefix` + ".norm_attn.weight" and so on, of input width `in`.
// GGUF_LOAD_ERROR, logged, at the first tensor that fails.
sornak_status bind_encoder_layer(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t d_model,
                                 int64_t d_ff, int64_t kernel, SanmLayerWeights * out);

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT for
// a null context; GGUF_LOAD_ERROR, logged, for a vocabulary not read yet or at the first tensor
// that fails.
sornak_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHparams & hp, SenseVoiceWeights * out);

}  // namespace sornak::sensevoice
