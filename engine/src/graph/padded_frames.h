// Frames with zero padding before and after them, written in one threaded pass into a tensor that
// may be longer than what is written: for overlapping views (ggml sizes every view as if it were
// dense, so the viewed tensor must be that large) whose unread tail needs no writing. The op runs
// on the CPU back end only.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// t: F32 (D, T) with dense rows → F32 (D, n_frames): `left` zero frames, t's frames, zero frames up
// to frame `written`; frames from `written` on are left unwritten.
ggml_tensor * padded_frames(ggml_context * ctx, ggml_tensor * t, int64_t left, int64_t written, int64_t n_frames);

}  // namespace sornak
