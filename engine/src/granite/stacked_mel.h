// The input of the granite encoders: log-mel frames stacked in pairs, so that every encoder frame
// holds two consecutive mel frames (2 × n_mels values, the earlier frame first).
#pragma once

#include <cstdint>
#include <vector>

#include "audio/mel.h"
#include "sornak.h"

namespace sornak::granite_family {

// Features of the samples on `threads` threads (the front end's default when below 1), an odd
// last frame dropped, as T = frames / 2 rows of 2 × n_mels values into *out. INVALID_ARGUMENT for
// no samples or fewer than two frames; the front end's own status when it fails; GGUF_LOAD_ERROR,
// logged as "<name>: mel buffer stride (…) < expected frames (…)", for a buffer shorter than its
// frame count.
sornak_status stack_mel_frames(const MelFrontend & frontend, const float * samples, int n_samples, int threads,
                               std::vector<float> * out, int32_t * frames, const char * name);

// The stacking alone, of features the front end made (mel-major, n_mels rows of n_frames).
sornak_status stack_frame_pairs(const std::vector<float> & mel, int n_mels, int n_frames, std::vector<float> * out,
                                int32_t * frames, const char * name);

}  // namespace sornak::granite_family
