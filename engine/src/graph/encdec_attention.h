// Attention over the encoder-decoder key/value cache (graph/encdec_kv_cache.h): views of a layer's
// rows as heads, and the per-head product with either ggml's flash-attention operation or matrix
// products and a scaled soft-max. Shapes in ggml order (ne0 fastest).
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>

namespace sornak {

// The usual 1 / sqrt(head size) scaling of the scores.
inline float encdec_head_scale(int64_t head_size) { return 1.0f / std::sqrt(static_cast<float>(head_size)); }

// Rows [0, rows) of sequence 0 in layer `layer`'s slab of a cache tensor (slab_rows rows of d
// values per layer), as [d / n_heads, n_heads, rows] heads.
ggml_tensor * encdec_cache_heads(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows, int64_t d,
                                 int64_t n_heads, int layer);

// Rows [0, rows) of each of `batch` sequences (slab_rows rows each) in layer `layer`'s slab, as
// [d / n_heads, rows, n_heads, batch]: the layout the flash operation takes per sequence.
ggml_tensor * encdec_cache_heads_batched(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows,
                                         int64_t d, int64_t n_heads, int64_t batch, int layer);

// Attention of q [h, H, n] over keys and values [h, H, rows] with the additive mask (F16,
// [rows, n]) when given, scores scaled by `scale`. Returns [h × H, n]. With `padded` above h the
// heads are zero-padded to that size for the product (some back ends' kernels take only certain
// head sizes) and cut back after it; the result is the same.
ggml_tensor * encdec_attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                            float scale, bool flash, int64_t padded = 0);

// One query per sequence: q [h × H, B] over encdec_cache_heads_batched keys and values, mask F16
// [rows, 1, 1, B]; flash attention, heads padded as above. Returns [h × H, B].
ggml_tensor * encdec_attend_batched(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                    ggml_tensor * mask, float scale, int64_t padded = 0);

}  // namespace sornak
