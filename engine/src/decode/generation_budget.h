// The output bound of the autoregressive text decoders: twelve tokens per second of encoded
// audio, never below the architecture's minimum and never beyond the context the prompt leaves.
#pragma once

#include <cstdint>

namespace sornak {

// Tokens a decode of `t_enc` encoder frames of `ms_per_frame` milliseconds may produce: 12 per
// second (t_enc itself when the frame length is unknown), at least `minimum`, at most `room`,
// never negative.
int32_t generation_budget(double ms_per_frame, int t_enc, int32_t minimum, int32_t room);

// The decoder context of a run: the session's request when it lies in 1 … maximum, else maximum.
int32_t context_limit(int32_t requested, int32_t maximum);

// The self-attention window of a decode needing `needed` positions: 1024 doubled until it holds
// them, at most `cap`.
int32_t decode_window(int64_t needed, int32_t cap);

}  // namespace sornak
