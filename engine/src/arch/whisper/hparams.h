// The hyper-parameters of a whisper model (encoder, decoder, control tokens and front end) as read
// from the `stt.whisper.`, `stt.frontend.` and `stt.capability.` keys, or from a legacy file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sornak.h"

struct gguf_context;

namespace sornak::whisper {

struct WhisperHparams {
    // Encoder.
    int32_t encoder_n_layers = 0;
    int32_t encoder_d_model = 0;
    int32_t encoder_n_heads = 0;
    int32_t encoder_ffn_dim = 0;
    int32_t encoder_num_mel_bins = 0;
    int32_t encoder_max_source_positions = 0;
    std::string encoder_activation;
    // Decoder.
    int32_t decoder_n_layers = 0;
    int32_t decoder_d_model = 0;
    int32_t decoder_n_heads = 0;
    int32_t decoder_ffn_dim = 0;
    int32_t decoder_max_target_positions = 0;
    int32_t decoder_vocab_size = 0;
    std::string decoder_activation;
    bool decoder_tie_word_embeddings = true;
    bool decoder_scale_embedding = false;
    // Control tokens; -1 when the file gives none.
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    // Front end.
    std::string frontend_type;
    int32_t frontend_num_mels = 0;
    int32_t frontend_sample_rate = 0;
    int32_t frontend_n_fft = 0;
    int32_t frontend_win_length = 0;
    int32_t frontend_hop_length = 0;
    std::string frontend_window;
    std::string frontend_normalize;
    float frontend_dither = 0.0f;
    float frontend_pre_emphasis = 0.0f;
    float frontend_f_min = 0.0f;
    float frontend_f_max = 8000.0f;
    std::string frontend_pad_mode = "reflect";
    bool frontend_center = true;
    std::string frontend_mel_norm = "slaney";
    // Window length in seconds, samples and mel frames per window; 0 when the file gives none.
    int32_t frontend_chunk_length = 0;
    int32_t frontend_n_samples = 0;
    int32_t frontend_nb_max_frames = 0;
    // Kept as read; the model's capability block is what the runs consult.
    bool capability_lang_detect = false;
    bool capability_translate = false;
    bool capability_timestamps = false;
};

// What a run uses when the file leaves the window geometry out: 30 s of 16 kHz audio, 10 ms frames.
inline constexpr int32_t kDefaultWindowSamples = 480000;
inline constexpr int32_t kDefaultWindowFrames = 3000;
// The only rate the capability block advertises and the runs feed.
inline constexpr int32_t kSampleRate = 16000;

// Reads every key in order, then validates the record. INVALID_ARGUMENT for a null context;
// GGUF_LOAD_ERROR (logged) for the first missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, WhisperHparams * out);

// The checks a record passes whatever file it came from. GGUF_LOAD_ERROR (logged) at the first
// broken rule.
sornak_status validate_hparams(const WhisperHparams & hp);

// Optional keys: absent leaves *out unchanged (the float takes `def`); another type logs and
// answers GGUF_LOAD_ERROR.
sornak_status read_optional_u32(const gguf_context * gguf, const char * key, int32_t * out);
sornak_status read_optional_i32_array(const gguf_context * gguf, const char * key, std::vector<int32_t> * out);
sornak_status read_optional_f32(const gguf_context * gguf, const char * key, float * out, float def);

}  // namespace sornak::whisper
