// The hyper-parameters of a medasr model (subsampling, conformer-style encoder, CTC head and
// log-mel front end) as read from the `stt.medasr.` and `stt.frontend.` keys, and the frame
// arithmetic the runs derive from them.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

struct gguf_context;

namespace sornak::medasr {

struct MedAsrHparams {
    // Encoder.
    int32_t n_layers = 0;
    int32_t hidden = 0;      // D, a multiple of n_heads
    int32_t n_heads = 0;     // H; the head width is D / H
    int32_t n_kv_heads = 0;  // read, not used
    int32_t head_dim = 0;    // read, not used
    int32_t intermediate = 0;
    std::string hidden_act;  // read, not used (the feed-forward activation is SiLU)
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;
    float conv_residual_w1 = 0.0f;
    float ff_residual_w0 = 0.0f;
    float ff_residual_w1 = 0.0f;
    float layer_norm_eps = 0.0f;
    int32_t max_pos_emb = 0;           // encoder frames the rotary encoding was trained on
    float batch_norm_momentum = 0.0f;  // read, not used
    float rope_theta = 0.0f;
    std::string rope_type;  // "default"
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;  // 2
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;  // 2
    // CTC head.
    int32_t vocab_size = 0;  // V, the blank included
    int32_t blank_id = 0;
    // Front end.
    std::string frontend_type;  // read, not checked
    int32_t sample_rate = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;     // read, not used (the file's window tensor is)
    std::string normalize;  // read, not used
    std::string pad_mode;   // read, not used
    std::string mel_norm;   // read, not used (the file's filterbank is)
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// The stride of both subsampling convolutions, the only one the encoder builds.
inline constexpr int32_t kConvStride = 2;

// Every key in order, with the shape checks after sub_n_layers and the mel-width check at the
// end. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged) for the first missing,
// mistyped or unsupported value.
sornak_status load_hparams(const gguf_context * gguf, MedAsrHparams * out);

// Milliseconds per encoder frame: hop × sub_stride^sub_n_layers × 1000 / rate in integers (the
// factor 4 when either is not positive); 0 without a positive hop or rate.
int64_t ms_per_encoder_frame(const MedAsrHparams & hp);

// The longest audio the rotary encoding was trained on: max_pos_emb frames; 0 when unknown.
int64_t max_audio_ms(const MedAsrHparams & hp);

// Encoder frames of T mel frames through the two unpadded stride-2 convolutions; 0 when either
// convolution's input is shorter than its kernel.
int32_t encoder_frame_count(const MedAsrHparams & hp, int32_t mel_frames);

}  // namespace sornak::medasr
