#include "graph/shaw_attention.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "graph/helpers.h"

namespace sornak::granite_conformer {
namespace {

// (dk, H, c, blocks) → (dk, c, H, blocks).
ggml_tensor * per_head(ggml_context * ctx, ggml_tensor * blocked) { return ggml_permute(ctx, blocked, 0, 2, 1, 3); }

// The relative scores of the queries q (dk, c, H, G) against every pair's table row: (c, c, H, G),
// keys fastest.
ggml_tensor * relative_scores(ggml_context * ctx, ggml_tensor * table, ggml_tensor * q, ggml_tensor * pair_index,
                              ggml_tensor * row_index, int64_t c) {
    const int64_t dk = q->ne[0], h = q->ne[2], g = q->ne[3];
    if (row_index) {
        ggml_tensor * rows = ggml_get_rows(ctx, table, row_index);  // (dk, 2c − 1)
        ggml_tensor * raw = ggml_mul_mat(ctx, rows, q);             // (2c − 1, c, H, G)
        ggml_tensor * shifted = rel_shift(ctx, raw);
        return ggml_view_4d(ctx, shifted, c, c, h, g, shifted->nb[1], shifted->nb[2], shifted->nb[3], 0);
    }
    ggml_tensor * emb = ggml_reshape_3d(ctx, ggml_get_rows(ctx, table, pair_index), dk, c, c);  // (dk, key, query)
    // Every query position is its own batch of the product: (dk, H × G, c).
    ggml_tensor * qs = ggml_cont(ctx, ggml_permute(ctx, q, 0, 3, 1, 2));  // (dk, H, G, c)
    qs = ggml_reshape_3d(ctx, qs, dk, h * g, c);
    ggml_tensor * f = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, emb, qs), c, h, g, c);  // (key, H, G, query)
    return ggml_permute(ctx, f, 0, 2, 3, 1);
}

}  // namespace

ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * t) {
    const int64_t n = t->ne[0], q = t->ne[1], h = t->ne[2], g = t->ne[3];
    if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    ggml_tensor * padded = ggml_pad_ext(ctx, t, 1, 0, 0, 0, 0, 0, 0, 0);  // (n + 1, q, h, g)
    const size_t es = ggml_element_size(padded);
    ggml_tensor * rows = ggml_view_4d(ctx, padded, q, n, h, g, static_cast<size_t>(q) * es, padded->nb[2],
                                      padded->nb[3], static_cast<size_t>(q) * es);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, rows), n, q, h, g);
}

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * pair_index,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int n_heads, int dk, float eps,
                              uint64_t blocks, int64_t t, ggml_tensor * row_index) {
    const int64_t n_blocks = static_cast<int64_t>(blocks >> 32), c = static_cast<int64_t>(blocks & 0xffffffffu);
    const int64_t t_pad = n_blocks * c, b = x->ne[2], inner = int64_t{n_heads} * dk, g = n_blocks * b;
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b) y = ggml_add(ctx, y, w.norm_b);
    if (t < t_pad) {
        if (!zero_pad) {
            log_message(kLogError, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        y = ggml_concat(ctx, y, zero_pad, 1);
    }

    ggml_tensor * q = linear(ctx, w.q_w, nullptr, y);    // (I, T_pad, B)
    ggml_tensor * kv = linear(ctx, w.kv_w, nullptr, y);  // (2I, T_pad, B)
    const size_t es = ggml_element_size(kv), head = static_cast<size_t>(dk) * es;
    const size_t frame = kv->nb[1], block = frame * static_cast<size_t>(c);
    ggml_tensor * qb = per_head(ctx, ggml_reshape_4d(ctx, q, dk, n_heads, c, g));
    ggml_tensor * kb = per_head(ctx, ggml_view_4d(ctx, kv, dk, n_heads, c, g, head, frame, block, 0));
    ggml_tensor * vb =
        per_head(ctx, ggml_view_4d(ctx, kv, dk, n_heads, c, g, head, frame, block, static_cast<size_t>(inner) * es));

    ggml_tensor * scores = ggml_mul_mat(ctx, kb, qb);  // (c keys, c queries, H, G)
    scores = ggml_add(ctx, scores, relative_scores(ctx, w.rel_pos, qb, pair_index, row_index, c));
    ggml_tensor * mask = ggml_reshape_4d(ctx, block_mask, c, c, 1, ggml_nelements(block_mask) / (c * c));
    ggml_tensor * p = ggml_soft_max_ext(ctx, scores, mask, 1.0f / std::sqrt(static_cast<float>(dk)), 0.0f);

    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vb, 1, 0, 2, 3));  // (c keys, dk, H, G)
    ggml_tensor * out = ggml_mul_mat(ctx, vt, p);                          // (dk, c, H, G)
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // (dk, H, c, G)
    out = ggml_reshape_3d(ctx, out, inner, t_pad, b);
    if (t < t_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, t, b, out->nb[1], out->nb[2], 0));
    return linear(ctx, w.out_w, w.out_b, out);
}

std::vector<int32_t> relative_rows(int32_t c, int32_t max_pos) {
    std::vector<int32_t> rows;
    for (int32_t k = 0; k < 2 * c - 1; ++k) rows.push_back(max_pos + std::clamp(c - 1 - k, -c, c));
    return rows;
}

std::vector<int32_t> pair_rows(int32_t c, int32_t max_pos) {
    std::vector<int32_t> rows;
    for (int32_t i = 0; i < c; ++i)
        for (int32_t j = 0; j < c; ++j) rows.push_back(max_pos + std::clamp(i - j, -c, c));
    return rows;
}

}  // namespace sornak::granite_conformer
