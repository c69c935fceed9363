// The position term of relative-position attention, shifted, masked and scaled into the mask that
// the attention adds to its scores, as one operation on the CPU back end's threads. Built from
// ggml's own operations, the term takes a product over every relative distance (twice the keys), a
// shifted copy, a scale and a cast per head; here each block of queries multiplies only the
// distances it reaches, with the host BLAS library, and writes the mask directly.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// mask[j, i, h, b] = scale × (p[:, r, h] · q[:, i, h, b] + Σ masks[j, i, b]), where r = offset + j − i,
// and −inf where r lies outside p; F32 (t_kv, T_q, H, B).
// p: F32 (dk, L, H) and q: F32 (dk, T_q, H, B), each with dense rows at any even row stride (views
// of the projections are fine); each of the up to two `masks` is F32 (t_kv, T_q or 1, 1, B or 1)
// with dense rows, or null. The op runs on the CPU back end only.
ggml_tensor * shifted_position_mask(ggml_context * ctx, ggml_tensor * p, ggml_tensor * q, int64_t t_kv, int64_t offset,
                                    float scale, ggml_tensor * mask_a, ggml_tensor * mask_b);

}  // namespace sornak
