// Frames with zero padding before and after them, in one threaded pass. The op runs on the CPU
// back end only.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// t: F32 (D, T) with dense rows → F32 (D, n_frames): `left` zero frames, t's frames, zero frames to
// the end.
ggml_tensor * padded_frames(ggml_context * ctx, ggml_tensor * t, int64_t left, int64_t n_frames);

}  // namespace sornak
