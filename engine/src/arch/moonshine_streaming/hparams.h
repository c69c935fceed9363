// The hyper-parameters of a moonshine-streaming model (sliding-window encoder over raw samples,
// position adapter, gated decoder with its own head) as read from the `stt.moonshine_streaming.`
// and `stt.frontend.` keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sornak.h"

struct gguf_context;

namespace sornak::moonshine_streaming {

// The most decoder positions a file may declare: every decode holds a cache row per position and
// layer, and the adapter a table row per encoder frame, so an unbounded value lets a file make
// every run exhaust memory.
constexpr int32_t kMaxPositions = 4096;

struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // kept, not used
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;                 // kept, not used
    int32_t frame_len = 0;                 // raw samples per input frame; four make an encoder frame
    std::vector<int32_t> sliding_windows;  // left, right per encoder layer, in encoder frames
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // kept, not used
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t decoder_start_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to = 0;  // 0: heads are not padded
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    // Type-checked only: the capability block is set by the core's reader.
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

// Reads every key, then validates. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged)
// for a missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, HParams * out);

// Optional UINT32 / FLOAT32 keys and the required window list, under this architecture's name.
sornak_status read_optional_u32(const gguf_context * gguf, const char * key, int32_t def, int32_t * out);
sornak_status read_optional_f32(const gguf_context * gguf, const char * key, float def, float * out);
sornak_status read_sliding_windows(const gguf_context * gguf, std::vector<int32_t> * out);

}  // namespace sornak::moonshine_streaming
