// The projector of the speech-LLMs whose audio embeddings each stand for several encoder frames:
// `stack` consecutive frames laid end to end (the earliest first) make one input column, which
// goes through the first matrix, the exact GELU and the second matrix (no biases).
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak::speech_llm {

// Frames x [D, T] or [D, T, B] (contiguous) → embeddings [H, T / stack] or [H, T / stack, B];
// frames past the last whole group of `stack` are dropped. linear_1 is [D × stack, H], linear_2
// [H, H]. Null when `stack` is not positive or no whole group is left.
ggml_tensor * project_stacked_frames(ggml_context * ctx, ggml_tensor * x, int64_t stack, ggml_tensor * linear_1,
                                     ggml_tensor * linear_2);

}  // namespace sornak::speech_llm
