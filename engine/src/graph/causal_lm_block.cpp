// The decoder block of the causal language model in its five graph forms. Shapes are ggml order;
// queries, keys and values are carried as [head_dim, heads, T, B].
#include <cmath>
#include <utility>

#include "core/log.h"
#include "graph/causal_lm.h"
#include "graph/rotary.h"

namespace sornak::causal_lm {

namespace {

// w · x; products with F16 operands accumulate in F32.
ggml_tensor * product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

ggml_tensor * rms_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

struct Projections {
    ggml_tensor * q;  // [head_dim, n_head, T, B], rotated
    ggml_tensor * k;  // [head_dim, n_kv_head, T, B], rotated
    ggml_tensor * v;  // [head_dim, n_kv_head, T, B]
};

// Norm, projections, per-head norms and rotary positions of x [hidden, T, B]; positions has T
// entries, shared by the B sequences.
Projections project(ggml_context * ctx, ggml_tensor * x, const LmBlockWeights & w, const LmHparams & hp,
                    ggml_tensor * positions) {
    const int64_t t = x->ne[1], b = x->ne[2];
    ggml_tensor * h = rms_norm(ctx, x, w.attn_norm, hp.rms_eps);
    ggml_tensor * q = ggml_reshape_4d(ctx, product(ctx, w.wq, h), hp.head_dim, hp.n_head, t, b);
    ggml_tensor * k = ggml_reshape_4d(ctx, product(ctx, w.wk, h), hp.head_dim, hp.n_kv_head, t, b);
    ggml_tensor * v = ggml_reshape_4d(ctx, product(ctx, w.wv, h), hp.head_dim, hp.n_kv_head, t, b);
    if (w.q_norm) q = rms_norm(ctx, q, w.q_norm, hp.rms_eps);
    if (w.k_norm) k = rms_norm(ctx, k, w.k_norm, hp.rms_eps);
    const auto rope = [&](ggml_tensor * a) {
        return rope_neox(ctx, a, positions, hp.head_dim, hp.rope_n_ctx_orig, hp.rope_theta);
    };
    return {rope(q), rope(k), v};
}

// The attended rows of a cache store's result `rows` ([G, rows, B] as stored): [head_dim, n_kv,
// n_kv_head, B].
ggml_tensor * cached_heads(ggml_context * ctx, ggml_tensor * rows, const LmHparams & hp, int64_t n_kv, int64_t b) {
    const size_t es = ggml_element_size(rows);
    const size_t row = es * static_cast<size_t>(hp.n_kv_head) * static_cast<size_t>(hp.head_dim);
    return ggml_view_4d(ctx, rows, hp.head_dim, n_kv, hp.n_kv_head, b, row, es * static_cast<size_t>(hp.head_dim),
                        rows->nb[2], 0);
}

// Attention of q [head_dim, n_head, T, B] over keys and values [head_dim, n_kv, n_kv_head, B];
// query head j reads key/value head j ÷ (n_head / n_kv_head). Returns [n_head × head_dim, T, B].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     const LmHparams & hp, bool flash) {
    const int64_t t = q->ne[2], b = q->ne[3];
    const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [head_dim, T, n_head, B]
    if (flash) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, out, static_cast<int64_t>(hp.head_dim) * hp.n_head, t, b);
    }
    // The product broadcasts key/value head j ÷ group over the query heads, as grouped-query
    // attention reads them, without repeating the cache.
    ggml_tensor * scores = product(ctx, k, qp);  // [n_kv, T, n_head, B]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, head_dim, n_kv_head, B]
    ggml_tensor * out = product(ctx, vt, scores);                         // [head_dim, T, n_head, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, out, static_cast<int64_t>(hp.head_dim) * hp.n_head, t, b);
}

// Rows of the cache for B sequences from `seq` on, in one layer: [G, rows, B].
ggml_tensor * cache_rows(ggml_context * ctx, ggml_tensor * all, const KvCache & cache, const LmHparams & hp,
                         int32_t layer, int32_t n_seq, int32_t seq, int64_t rows, int64_t b) {
    const int64_t g = static_cast<int64_t>(hp.n_kv_head) * hp.head_dim;
    const size_t es = ggml_element_size(all);
    const size_t row = es * static_cast<size_t>(g), block = row * static_cast<size_t>(cache.n_ctx);
    const size_t offset = (static_cast<size_t>(layer) * static_cast<size_t>(n_seq) + static_cast<size_t>(seq)) * block;
    return ggml_view_3d(ctx, all, g, rows, b, row, block, offset);
}

// Scatters the keys and values [head_dim, n_kv_head, T, B] into the rows `indices` ([T, B] I64) of
// each sequence's layer block and returns the attended rows 0 … n_kv − 1 of both.
std::pair<ggml_tensor *, ggml_tensor *> scatter(ggml_context * ctx, ggml_cgraph * graph, const Projections & p,
                                                const LmHparams & hp, const KvCache & cache, int32_t layer,
                                                ggml_tensor * indices, int64_t n_kv) {
    const int64_t g = static_cast<int64_t>(hp.n_kv_head) * hp.head_dim, t = p.k->ne[2], b = p.k->ne[3];
    if (ggml_n_dims(indices) < 2 && b > 1) indices = ggml_reshape_2d(ctx, indices, t, b);
    const auto store = [&](ggml_tensor * all, ggml_tensor * cur) {
        ggml_tensor * rows = cache_rows(ctx, all, cache, hp, layer, cache.n_seq, 0, cache.n_ctx, b);
        ggml_tensor * stored = ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, cur, g, t, b), indices);
        ggml_build_forward_expand(graph, stored);
        return cached_heads(ctx, stored, hp, n_kv, b);
    };
    return {store(cache.k, p.k), store(cache.v, p.v)};
}

ggml_tensor * branch(ggml_context * ctx, ggml_tensor * y, const LmHparams & hp) {
    return hp.residual_scale != 1.0f ? ggml_scale(ctx, y, hp.residual_scale) : y;
}

// After the attention output: residual, feed-forward norm, SwiGLU over the packed gate/up and the
// down projection, residual.
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, ggml_tensor * attn, const LmBlockWeights & w,
                     const LmHparams & hp, bool last_row) {
    ggml_tensor * x1 = ggml_add(ctx, x, branch(ctx, product(ctx, w.wo, attn), hp));
    if (last_row) x1 = ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], (x1->ne[1] - 1) * x1->nb[1]);
    ggml_tensor * f = rms_norm(ctx, x1, w.ffn_norm, hp.rms_eps);
    if (w.ffn_scale) f = ggml_mul(ctx, f, w.ffn_scale);
    ggml_tensor * s = ggml_swiglu(ctx, product(ctx, w.gate_up, f));
    return ggml_add(ctx, x1, branch(ctx, product(ctx, w.down, s), hp));
}

}  // namespace

ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                            const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, ggml_tensor * mask,
                            ggml_tensor * positions, int32_t flags, int32_t seq, int32_t n_seq) {
    const Projections p = project(ctx, x, w, hp, positions);
    // The prompt fills rows 0 … T − 1 in order, so a plain copy into the sequence's block does.
    const auto store = [&](ggml_tensor * all, ggml_tensor * cur) {
        ggml_tensor * rows = cache_rows(ctx, all, cache, hp, layer, n_seq, seq, t, 1);
        ggml_tensor * stored = ggml_cpy(ctx, cur, rows);
        ggml_build_forward_expand(graph, stored);
        return cached_heads(ctx, stored, hp, t, 1);
    };
    ggml_tensor * k = store(cache.k, p.k);
    ggml_tensor * v = store(cache.v, p.v);
    ggml_tensor * attn = attend(ctx, p.q, k, v, mask, hp, (flags & kPrefillFlash) != 0);
    return finish(ctx, x, attn, w, hp, (flags & kPrefillLastRow) != 0);
}

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                         const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * write_index, bool flash) {
    return block_chunk(ctx, graph, x, w, hp, cache, layer, 1, n_kv, mask, positions, write_index, flash);
}

ggml_tensor * block_chunk(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                          const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, int32_t n_kv,
                          ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices, bool flash) {
    (void)t;  // x carries it
    const Projections p = project(ctx, x, w, hp, positions);
    const auto [k, v] = scatter(ctx, graph, p, hp, cache, layer, write_indices, n_kv);
    return finish(ctx, x, attend(ctx, p.q, k, v, mask, hp, flash), w, hp, false);
}

ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                                 const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t n_kv, int32_t b,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices, bool flash) {
    if (!flash) {
        log_message(kLogError, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    // The B tokens go through the projections and rotary positions as one row of B tokens, then
    // attend as B sequences of one token.
    Projections p = project(ctx, x, w, hp, positions);
    const auto per_sequence = [&](ggml_tensor * a) { return ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, b); };
    p = {per_sequence(p.q), per_sequence(p.k), per_sequence(p.v)};
    const auto [k, v] = scatter(ctx, graph, p, hp, cache, layer, write_indices, n_kv);
    if (ggml_n_dims(mask) <= 2 && mask->ne[1] == b) mask = ggml_reshape_4d(ctx, mask, mask->ne[0], 1, 1, b);
    ggml_tensor * attn = attend(ctx, p.q, k, v, mask, hp, true);
    return finish(ctx, x, ggml_reshape_2d(ctx, attn, attn->ne[0], b), w, hp, false);
}

ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                                    const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, int32_t b,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices,
                                    bool flash) {
    (void)b;  // x carries it
    if (!flash) {
        log_message(kLogError, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    const Projections p = project(ctx, x, w, hp, positions);
    const auto [k, v] = scatter(ctx, graph, p, hp, cache, layer, write_indices, t);
    return finish(ctx, x, attend(ctx, p.q, k, v, mask, hp, true), w, hp, false);
}

ggml_tensor * block_full(ggml_context * ctx, ggml_tensor * x, const LmBlockWeights & w, const LmHparams & hp,
                         ggml_tensor * positions, bool flash) {
    const Projections p = project(ctx, x, w, hp, positions);
    const auto heads = [&](ggml_tensor * a) { return ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3)); };
    return finish(ctx, x, attend(ctx, p.q, heads(p.k), heads(p.v), nullptr, hp, flash), w, hp, false);
}

}  // namespace sornak::causal_lm
