// The voice-activity detector's geometry: the front-end and `stt.silero_vad.` keys of a GGUF file
// (or the fixed legacy network), checked, and the sizes every later step derives from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sornak.h"

struct gguf_context;

namespace sornak::silero_vad {

inline constexpr int kEncoderLayers = 4;

struct Hparams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;                        // new samples per frame; one probability each
    int32_t context_samples = 64;                       // the previous frame's tail put in front of it
    int32_t reflect_pad = 64;                           // mirrored samples appended after the window
    int32_t encoder_channels[kEncoderLayers + 1] = {};  // [0] the STFT bins, [k+1] layer k's output
    int32_t encoder_strides[kEncoderLayers] = {};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t freq_bins = 0;                    // n_fft / 2 + 1
    int32_t padded_bins = 0;                  // freq_bins rounded up to a multiple of 8
    int32_t window_samples = 0;               // context + frame
    int32_t padded_samples = 0;               // window + reflect pad
    int32_t stft_frames = 0;                  // T0
    int32_t time_steps[kEncoderLayers] = {};  // T1 … T4, at each layer's output
};

// The defaults above with the fixed legacy network's channels and strides, derived.
Hparams legacy_hparams();

// Reads every key (the core's required-UINT32 getter for the scalars), then checks and derives.
// 4 after one message on the first failure.
sornak_status load_hparams(const gguf_context * gguf, Hparams * out);

// A GGUF array of exactly `n` INT32 values into `out`; otherwise 4 after
// "silero_vad: KV "<key>" missing or not an int32 array of <n>".
sornak_status read_i32_array(const gguf_context * gguf, const char * key, int32_t * out, size_t n);

// Checks the read values in order and fills the derived fields; the first broken rule's reason,
// or null when all hold.
const char * check_and_derive(Hparams * hp);

// Time steps at the input of layer k (T0 for layer 0) and the rows of one frame there (the
// padded spectra for layer 0, the previous layer's channels after it).
inline int32_t input_steps(const Hparams & hp, int k) { return k == 0 ? hp.stft_frames : hp.time_steps[k - 1]; }
inline int32_t input_rows(const Hparams & hp, int k) { return k == 0 ? hp.padded_bins : hp.encoder_channels[k]; }

}  // namespace sornak::silero_vad
