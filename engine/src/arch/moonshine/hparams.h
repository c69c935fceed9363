// The hyper-parameters of a moonshine model (raw-sample convolution stem, rotary encoder, gated
// decoder) as read from the `stt.moonshine.` and `stt.frontend.` keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moonshine/hparam_checks.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::moonshine {

// The most decoder positions a file may declare. A run's cache has a row per position, so an
// unbounded value lets a file make every run exhaust memory; this one allows minutes of speech.
constexpr int32_t kMaxPositions = 4096;

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept; keys and values use n_heads
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t max_position = 0;
    bool tie_word_embeddings = true;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t decoder_start_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to = 0;  // 0: heads are not padded
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    // Type-checked only: the capability block is set by the core's reader.
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Reads every key, then validates. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged)
// for a missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, MoonshineHParams * out);

// Optional keys: absent stores the default; UINT32 / FLOAT32 are read; any other type is logged
// and refused.
sornak_status read_u32_or(const gguf_context * gguf, const char * key, int32_t def, int32_t * out);
sornak_status read_f32_or(const gguf_context * gguf, const char * key, float def, float * out);
// A required array of UINT32 or INT32 values.
sornak_status read_int_array(const gguf_context * gguf, const char * key, std::vector<int32_t> * out);

}  // namespace sornak::moonshine
