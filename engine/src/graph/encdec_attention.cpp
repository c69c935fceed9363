/*
 * Builds the attention part of a decoder graph: views that cut a layer's cached rows into heads,
 * and the product of queries with them. The cache views copy nothing, so they show whatever the
 * cache holds when the graph runs. Both attention builders handle padding by calling themselves
 * once with widened heads and trimming the result. The single-sequence path takes heads before
 * rows and permutes them itself, whereas the batched path expects keys and values already permuted
 * by its own view function.
 */
#include "graph/encdec_attention.h"

namespace sornak {
namespace {

// Zeros after the values of each head (ne0), up to `padded`. Padding works on F32, so an F16
// cache view is widened first.
ggml_tensor * pad_heads(ggml_context * ctx, ggml_tensor * x, int64_t padded) {
    // Either branch yields a packed copy, which matters for the batched cache views, whose
    // permuted strides are not contiguous.
    x = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
    return ggml_pad(ctx, x, static_cast<int>(padded - x->ne[0]), 0, 0, 0);
}

// [padded × H, n] back to [h × H, n].
ggml_tensor * unpad_heads(ggml_context * ctx, ggml_tensor * out, int64_t padded, int64_t h, int64_t heads) {
    const int64_t n = out->ne[1];
    const size_t es = ggml_element_size(out);
    // Steps by the padded head size but takes h values: with h = 3, padded = 4 and two heads,
    // values 0–2 and 4–6 stay, 3 and 7 drop out. The gaps make the copy below necessary before the
    // reshape.
    ggml_tensor * v = ggml_view_3d(ctx, ggml_reshape_3d(ctx, out, padded, heads, n), h, heads, n,
                                   es * static_cast<size_t>(padded), es * static_cast<size_t>(padded * heads), 0);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, v), h * heads, n);
}

}  // namespace

ggml_tensor * encdec_cache_heads(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows, int64_t d,
                                 int64_t n_heads, int layer) {
    const size_t es = ggml_element_size(all);
    const int64_t h = d / n_heads;
    // slab_rows counts the rows of all sequences in a layer, so a batched cache passes batch ×
    // rows per sequence. Layer 2 with 448 rows of 512 values starts at value 458752.
    const size_t offset = es * static_cast<size_t>(layer) * static_cast<size_t>(slab_rows * d);
    return ggml_view_3d(ctx, all, h, n_heads, rows, es * h, es * d, offset);
}

ggml_tensor * encdec_cache_heads_batched(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows,
                                         int64_t d, int64_t n_heads, int64_t batch, int layer) {
    const size_t es = ggml_element_size(all);
    const int64_t h = d / n_heads;
    // Here slab_rows is per sequence and the batch is multiplied in, unlike in encdec_cache_heads.
    const size_t offset = es * static_cast<size_t>(layer * batch * slab_rows * d);
    ggml_tensor * v = ggml_view_4d(ctx, all, h, n_heads, rows, batch, es * h, es * d,
                                   es * static_cast<size_t>(slab_rows * d), offset);
    return ggml_permute(ctx, v, 0, 2, 1, 3);
}

ggml_tensor * encdec_attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                            float scale, bool flash, int64_t padded) {
    // Zeros add nothing to the dot products, and the caller's scale, derived from the real head
    // size, is passed on unchanged. The inner call leaves `padded` at 0, so it takes the normal
    // path.
    if (padded > q->ne[0]) {
        ggml_tensor * out = encdec_attend(ctx, pad_heads(ctx, q, padded), pad_heads(ctx, k, padded),
                                          pad_heads(ctx, v, padded), mask, scale, flash);
        return unpad_heads(ctx, out, padded, q->ne[0], q->ne[1]);
    }
    const int64_t h = q->ne[0], heads = q->ne[1], n = q->ne[2];
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [h, n, H]
    ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);  // [h, rows, H]
    ggml_tensor * vp = ggml_permute(ctx, v, 0, 2, 1, 3);
    if (flash) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, kp, vp, mask, scale, 0.0f, 0.0f);  // [h, H, n]
        ggml_prec_set_acc(out, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, out, h * heads, n);
    }
    ggml_tensor * scores = ggml_mul_mat(ctx, kp, qp);  // [rows, n, H]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over ne0, so the rows have to come first to be weighted by the scores; it
    // also refuses a transposed first operand, hence the copy.
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vp, 1, 0, 2, 3));  // [rows, h, H]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, scores);                     // [h, n, H]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [h, H, n]
    return ggml_reshape_2d(ctx, out, h * heads, n);
}

ggml_tensor * encdec_attend_batched(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                    ggml_tensor * mask, float scale, int64_t padded) {
    if (padded > k->ne[0]) {
        const int64_t h = k->ne[0], heads = k->ne[2], b = q->ne[1];
        // The heads of q lie end to end in ne0, so they are split before padding; otherwise the
        // zeros would all land after the last head.
        ggml_tensor * qp =
            ggml_reshape_2d(ctx, pad_heads(ctx, ggml_reshape_3d(ctx, q, h, heads, b), padded), padded * heads, b);
        ggml_tensor * out =
            encdec_attend_batched(ctx, qp, pad_heads(ctx, k, padded), pad_heads(ctx, v, padded), mask, scale);
        return unpad_heads(ctx, out, padded, h, heads);
    }
    const int64_t h = k->ne[0], heads = k->ne[2], b = q->ne[1];
    // Sequences go to ne3, where each meets its own keys, values and mask; the single query takes
    // the 1.
    ggml_tensor * qp = ggml_permute(ctx, ggml_reshape_4d(ctx, q, h, heads, 1, b), 0, 2, 1, 3);  // [h, 1, H, B]
    ggml_tensor * o = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);              // [h, H, 1, B]
    ggml_prec_set_acc(o, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, o, h * heads, b);
}

}  // namespace sornak
