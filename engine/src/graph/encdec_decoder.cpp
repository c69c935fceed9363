#include "graph/encdec_decoder.h"

#include <cmath>
#include <tuple>

#include "graph/helpers.h"

namespace sornak {
namespace {

// Rows [0, rows) of sequence 0 in layer l's slab of a cache tensor, as [head, H, rows] heads.
ggml_tensor * slab_heads(ggml_context * ctx, ggml_tensor * all, int64_t slab_rows, int64_t rows, int64_t d,
                         int64_t n_heads, int layer) {
    const size_t es = ggml_element_size(all);
    const int64_t h = d / n_heads;
    const size_t offset = es * static_cast<size_t>(layer) * static_cast<size_t>(slab_rows * d);
    return ggml_view_3d(ctx, all, h, n_heads, rows, es * h, es * d, offset);
}

// Attention of q [h, H, n] over keys and values [h, H, rows]; mask F16 (rows, n) or null.
// Returns [d, n].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     bool flash) {
    const int64_t h = q->ne[0], heads = q->ne[1], n = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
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
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vp, 1, 0, 2, 3));  // [rows, h, H]
    ggml_tensor * out = ggml_mul_mat(ctx, vt, scores);                     // [h, n, H]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [h, H, n]
    return ggml_reshape_2d(ctx, out, h * heads, n);
}

ggml_tensor * feed_forward(ggml_context * ctx, const EncDecDecoder & dec, const EncDecDecoderLayer & lw,
                           ggml_tensor * x) {
    ggml_tensor * f = linear(ctx, lw.ffn_up_w, lw.ffn_up_b, layer_norm(ctx, x, lw.norm3_w, lw.norm3_b));
    return linear(ctx, lw.ffn_down_w, lw.ffn_down_b, dec.relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
}

int64_t self_slab_rows(const EncDecKvCache & cache) { return int64_t{cache.batch} * cache.n_ctx; }

}  // namespace

ggml_tensor * encdec_embed(ggml_context * ctx, const EncDecDecoder & dec, ggml_tensor * ids, ggml_tensor * positions,
                           ggml_tensor ** tok, ggml_tensor ** pos) {
    ggml_tensor * t = ggml_get_rows(ctx, dec.token_emb, ids);
    ggml_tensor * p = ggml_get_rows(ctx, dec.pos_table, positions);
    if (tok) *tok = t;
    if (pos) *pos = p;
    return layer_norm(ctx, ggml_add(ctx, t, p), dec.embed_norm_w, dec.embed_norm_b);
}

ggml_tensor * encdec_head(ggml_context * ctx, const EncDecDecoder & dec, ggml_tensor * x, ggml_tensor ** normed) {
    ggml_tensor * y = layer_norm(ctx, x, dec.norm_w, dec.norm_b);
    if (normed) *normed = y;
    return linear(ctx, dec.head_w, dec.head_b, y);
}

void encdec_write_cross_kv(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                           const EncDecKvCache & cache, ggml_tensor * x) {
    const int64_t d = dec.d, rows = x->ne[1];
    const size_t es = ggml_element_size(cache.k_cross);
    const int64_t slab = int64_t{cache.batch} * cache.T_enc * d;
    for (int l = 0; l < dec.n_layers(); ++l) {
        const EncDecDecoderLayer & lw = dec.layer(l);
        const size_t offset = es * static_cast<size_t>(l * slab);
        for (auto [weight, bias, all] : {std::tuple{lw.cross_k_w, lw.cross_k_b, cache.k_cross},
                                         std::tuple{lw.cross_v_w, lw.cross_v_b, cache.v_cross}}) {
            ggml_tensor * y = linear(ctx, weight, bias, x);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, y, ggml_view_1d(ctx, all, d * rows, offset)));
        }
    }
}

ggml_tensor * encdec_cross_attention(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                     ggml_tensor * x, int layer, int T_enc, bool flash) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.cross_q_w, lw.cross_q_b, x), h, heads, x->ne[1]);
    const int64_t slab = int64_t{cache.batch} * cache.T_enc;
    ggml_tensor * k = slab_heads(ctx, cache.k_cross, slab, T_enc, d, heads, layer);
    ggml_tensor * v = slab_heads(ctx, cache.v_cross, slab, T_enc, d, heads, layer);
    return linear(ctx, lw.cross_o_w, lw.cross_o_b, attend(ctx, q, k, v, nullptr, flash));
}

ggml_tensor * encdec_layer_span(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, int n_past, ggml_tensor * mask,
                                int T_enc, bool flash, EncDecLayerBranches * branches) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads, n = x->ne[1], n_kv = n_past + n;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, n);
    const size_t es = ggml_element_size(cache.k_self);
    const size_t at = es * static_cast<size_t>(layer * self_slab_rows(cache) * d + int64_t{n_past} * d);
    for (auto [weight, bias, all] :
         {std::tuple{lw.self_k_w, lw.self_k_b, cache.k_self}, std::tuple{lw.self_v_w, lw.self_v_b, cache.v_self}}) {
        ggml_tensor * y = linear(ctx, weight, bias, a);
        ggml_build_forward_expand(graph, ggml_cpy(ctx, y, ggml_view_1d(ctx, all, d * n, at)));
    }
    ggml_tensor * k = slab_heads(ctx, cache.k_self, self_slab_rows(cache), n_kv, d, heads, layer);
    ggml_tensor * v = slab_heads(ctx, cache.v_self, self_slab_rows(cache), n_kv, d, heads, layer);
    ggml_tensor * o = linear(ctx, lw.self_o_w, lw.self_o_b, attend(ctx, q, k, v, mask, flash));
    x = ggml_add(ctx, x, o);
    ggml_tensor * c =
        encdec_cross_attention(ctx, dec, cache, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b), layer, T_enc, flash);
    x = ggml_add(ctx, x, c);
    ggml_tensor * f = feed_forward(ctx, dec, lw, x);
    if (branches) *branches = {o, c, f};
    return ggml_add(ctx, x, f);
}

ggml_tensor * encdec_layer_step(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                int window, ggml_tensor * mask, int T_enc, bool flash) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, 1);
    const size_t es = ggml_element_size(cache.k_self);
    const size_t offset = es * static_cast<size_t>(layer * self_slab_rows(cache) * d);
    for (auto [weight, bias, all] :
         {std::tuple{lw.self_k_w, lw.self_k_b, cache.k_self}, std::tuple{lw.self_v_w, lw.self_v_b, cache.v_self}}) {
        ggml_tensor * rows = ggml_view_2d(ctx, all, d, cache.n_ctx, es * d, offset);
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows, linear(ctx, weight, bias, a), kv_idx));
    }
    ggml_tensor * k = slab_heads(ctx, cache.k_self, self_slab_rows(cache), window, d, heads, layer);
    ggml_tensor * v = slab_heads(ctx, cache.v_self, self_slab_rows(cache), window, d, heads, layer);
    x = ggml_add(ctx, x, linear(ctx, lw.self_o_w, lw.self_o_b, attend(ctx, q, k, v, mask, flash)));
    x = ggml_add(
        ctx, x,
        encdec_cross_attention(ctx, dec, cache, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b), layer, T_enc, flash));
    return ggml_add(ctx, x, feed_forward(ctx, dec, lw, x));
}

ggml_tensor * encdec_layer_step_batched(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                        const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                        int window, ggml_tensor * self_mask, ggml_tensor * cross_mask) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads, b = cache.batch, t_max = cache.T_enc;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    const size_t es = ggml_element_size(cache.k_self);
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    // Sequence b's rows of a slab as [h, rows, H, B] heads.
    auto heads_of = [&](ggml_tensor * all, int64_t slab_rows, int64_t rows) {
        const size_t offset = es * static_cast<size_t>(layer * b * slab_rows * d);
        ggml_tensor * v = ggml_view_4d(ctx, all, h, heads, rows, b, es * h, es * d, es * slab_rows * d, offset);
        return ggml_permute(ctx, v, 0, 2, 1, 3);
    };
    auto attend_each = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        ggml_tensor * qp = ggml_permute(ctx, ggml_reshape_4d(ctx, q, h, heads, 1, b), 0, 2, 1, 3);  // [h, 1, H, B]
        ggml_tensor * o = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);              // [h, H, 1, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, o, d, b);
    };
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor * q = linear(ctx, lw.self_q_w, lw.self_q_b, a);
    const size_t offset = es * static_cast<size_t>(layer * b * int64_t{cache.n_ctx} * d);
    for (auto [weight, bias, all] :
         {std::tuple{lw.self_k_w, lw.self_k_b, cache.k_self}, std::tuple{lw.self_v_w, lw.self_v_b, cache.v_self}}) {
        ggml_tensor * rows = ggml_view_3d(ctx, all, d, cache.n_ctx, b, es * d, es * d * cache.n_ctx, offset);
        ggml_tensor * y = ggml_reshape_3d(ctx, linear(ctx, weight, bias, a), d, 1, b);
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows, y, kv_idx));
    }
    ggml_tensor * k = heads_of(cache.k_self, cache.n_ctx, window);
    ggml_tensor * v = heads_of(cache.v_self, cache.n_ctx, window);
    x = ggml_add(ctx, x, linear(ctx, lw.self_o_w, lw.self_o_b, attend_each(q, k, v, self_mask)));

    ggml_tensor * c = linear(ctx, lw.cross_q_w, lw.cross_q_b, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b));
    ggml_tensor * ck = heads_of(cache.k_cross, t_max, t_max);
    ggml_tensor * cv = heads_of(cache.v_cross, t_max, t_max);
    x = ggml_add(ctx, x, linear(ctx, lw.cross_o_w, lw.cross_o_b, attend_each(c, ck, cv, cross_mask)));
    return ggml_add(ctx, x, feed_forward(ctx, dec, lw, x));
}

}  // namespace sornak
