// Multi-head attention pieces shared by the encoder-decoder families: scaled dot-product attention
// over head-split queries, keys and values (ggml's fused flash kernel or soft-max and two matrix
// products), and head-split views of one layer's slab of a flat key/value cache.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// q [h, H, n] over k, v [h, H, rows], scaled by 1/sqrt(h); mask (rows, n) or null (F16 on the
// flash path). Returns [h × H, n].
ggml_tensor * attend_heads(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                           bool flash);

// Rows [0, rows) of sequence 0 in layer `layer`'s slab of a flat cache tensor whose layer slabs
// hold `slab_rows` rows of d values each, as [d / n_heads, n_heads, rows] heads.
ggml_tensor * cache_slab_heads(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows, int64_t d,
                               int64_t n_heads, int layer);

// Rows [0, rows) of every one of `batch` sequences in layer `layer`'s slab of a flat batched
// cache (layer slabs of batch × slab_rows rows of d values, sequence after sequence), as
// [d / n_heads, rows, n_heads, batch] heads.
ggml_tensor * batched_cache_heads(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows, int64_t d,
                                  int64_t n_heads, int64_t batch, int layer);

// One query per sequence, q [d, batch], over batched_cache_heads keys and values through the
// flash kernel; mask F16 (rows, 1, 1, batch). Returns [d, batch].
ggml_tensor * attend_batched_flash(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                   ggml_tensor * mask, int64_t n_heads);

}  // namespace sornak
