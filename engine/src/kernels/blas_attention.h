// Scaled dot-product attention with an additive mask, on the CPU back end's threads with the host
// BLAS library: each block of queries takes its scores, their softmax and the weighted values as
// two matrix products over F32 keys and values read in place. It replaces ggml's CPU flash
// attention, which takes one key at a time.
#pragma once

#include <ggml.h>

namespace sornak {

// softmax(scale × K · q + mask) applied to V, as ggml_flash_attn_ext lays it out: (dk, H, T_q, B).
// q (dk, T_q, H, B), k and v (dk, T_kv, H, B): F32 with dense rows at any strides; mask F32
// (T_kv, T_q, H, B), contiguous. With `window_step` > 0, k and v are instead (dk, frames, H, 1),
// and batch b takes T_kv = mask's width frames of them from frame b × window_step: overlapping
// windows of one sequence, read in place. A query whose keys are all masked gets zeros. The op
// runs on the CPU back end only.
ggml_tensor * blas_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                             float scale, int64_t window_step = 0);

}  // namespace sornak
