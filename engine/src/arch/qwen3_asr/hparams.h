// The hyper-parameters of a qwen3_asr model (audio encoder, decoder-only language model, audio
// placeholder tokens and log-mel front end) as read from the `stt.qwen3_asr.` and `stt.frontend.`
// keys, with the three values the load copies from the tokenizer.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::qwen3_asr {

struct Hparams : speech_llm::LmDecoderFields {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t downsample_hidden = 0;
    int32_t output_dim = 0;
    int32_t max_source_positions = 0;  // kept
    int32_t n_window = 0;              // half a chunk, in mel frames
    int32_t n_window_infer = 0;        // kept
    int32_t conv_chunksize = 0;        // kept
    std::string enc_activation;
    // Decoder, beyond the shared fields.
    int32_t mrope_section_t = 0;
    int32_t mrope_section_h = 0;
    int32_t mrope_section_w = 0;
    bool mrope_interleaved = true;
    // Audio placeholder tokens.
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string mel_norm;  // kept
    bool center = true;    // kept
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    // From the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// Reads every key in order, then validates (geometry, activations, tied head, rotary sections,
// matching widths). INVALID_ARGUMENT for a null argument; GGUF_LOAD_ERROR, logged, for the first
// key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, Hparams * out);

// What every decoder block reads.
using speech_llm::lm_hparams;

// Mel rows left after three stride-2, padding-1, kernel-3 convolutions.
constexpr int32_t conv_out_len(int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

}  // namespace sornak::qwen3_asr
