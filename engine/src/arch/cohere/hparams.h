// The hyper-parameters of a cohere_asr model (FastConformer encoder, transformer decoder, output
// head and log-mel front end) as read from the `stt.cohere.` and `stt.frontend.` keys.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

struct gguf_context;

namespace sornak::cohere {

struct CohereHParams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;  // <= 0: no length limit
    bool enc_use_bias = true;         // kept; every bias tensor is required regardless
    // Decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;
    std::string dec_activation;
    int32_t decoder_start_token_id = 0;  // kept; the prompt does not use it
    bool head_log_softmax = true;
    bool head_tied_weights = true;  // kept; the head always uses the token embedding
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept; not passed to the front end
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    // From the tokenizer once it is loaded.
    int32_t vocab_size = 0;
    int32_t bos_id = -1;  // kept; decoding does not use it
    int32_t eos_id = -1;  // the end token of decoding
};

// The fixed prompt every run writes before the first generated token.
inline constexpr int32_t kPromptTokens = 10;
// The decoder graph record holds this many layers.
inline constexpr int32_t kMaxDecoderLayers = 64;
// The only input the encoder graph builds: 128 mel bins subsampled 8 times, at 16 kHz.
inline constexpr int32_t kMelBins = 128;
inline constexpr int32_t kSubsampling = 8;
inline constexpr int32_t kSampleRate = 16000;

// Reads every key in order, then validates the record. INVALID_ARGUMENT for a null context;
// GGUF_LOAD_ERROR (logged) for the first missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, CohereHParams * out);

// Longest input in milliseconds: P x s x hop x 1000 / rate; 0 when any of them is <= 0.
uint64_t max_audio_ms(const CohereHParams & hp);

}  // namespace sornak::cohere
