// The graph passes of a moonshine-streaming recognition: the encoder over a window of samples (and
// over long inputs in overlapping windows), the adapter, the cross keys and values of adapted
// frames, one decoder step and the greedy decode into the session result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"

namespace sornak::moonshine_streaming {

// The samples (a positive multiple of frame_len) through the encoder: T rows of encoder d_model
// floats into *rows. Adds the compute time to the session's encoder time.
sornak_status encode_window(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm,
                            int n_samples, bool dump, std::vector<float> * rows, int * T);

// The same for any length: inputs longer than one window (SORNAK_MOONSHINE_STREAMING_ENC_WINDOW
// frames, 1024 by default) are encoded in windows with the layers' left and right context.
sornak_status encode_windowed(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, const float * pcm,
                              int n_samples, bool dump, std::vector<float> * rows, int * T);

// T encoder rows plus the positions first … first + T − 1, projected to the decoder's width.
sornak_status run_adapter(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                          const std::vector<float> & rows, int T, int first, bool dump, std::vector<float> * adapted);

// The cross keys and values of T adapted frames into the session's caches (made to fit first).
sornak_status fill_cross_kv(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                            const std::vector<float> & adapted, int T);

// Greedy decoding over the caches' T cross rows into the session result; the first step reads
// the full log-probabilities when `full_first`. Messages at level 4 for a stream, else 2.
sornak_status decode_greedy(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int T, bool full_first,
                            bool stream);

// The window of SORNAK_MOONSHINE_STREAMING_ENC_WINDOW (read now): a decimal number from its start
// of 1 … 1048576, else 1024.
int encoder_window_frames();

}  // namespace sornak::moonshine_streaming
