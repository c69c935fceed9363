// Relative-position multi-head self-attention of the conformer block: plain, limited-context,
// chunk-masked, windowed, flash and cache-carried forms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "graph/conformer.h"
#include "graph/helpers.h"
#include "kernels/blas_attention.h"
#include "kernels/padded_frames.h"
#include "kernels/position_scores.h"

namespace sornak::conformer {

namespace {

// (D, T, B) → (dk, T, H, B), a view.
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * t, int64_t n_heads) {
    ggml_tensor * t4 = ggml_reshape_4d(ctx, t, t->ne[0] / n_heads, n_heads, t->ne[1], t->ne[2]);
    return ggml_permute(ctx, t4, 0, 2, 1, 3);
}

ggml_tensor * neg_inf(ggml_context * ctx, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    return ggml_fill_inplace(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, n3), -INFINITY);
}

// Pads (or, for a negative count, trims) the position scores along ne0 with -inf columns; the
// result is contiguous, as the relative shift needs.
ggml_tensor * pad_scores(ggml_context * ctx, ggml_tensor * bd, int64_t left, int64_t right) {
    const size_t es = ggml_element_size(bd);
    if (left < 0 || right < 0) {
        const int64_t drop_l = left < 0 ? -left : 0, drop_r = right < 0 ? -right : 0;
        bd = ggml_view_4d(ctx, bd, bd->ne[0] - drop_l - drop_r, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2],
                          bd->nb[3], drop_l * es);
    }
    if (left > 0) bd = ggml_concat(ctx, neg_inf(ctx, left, bd->ne[1], bd->ne[2], bd->ne[3]), bd, 0);
    if (right > 0) bd = ggml_concat(ctx, bd, neg_inf(ctx, right, bd->ne[1], bd->ne[2], bd->ne[3]), 0);
    return ggml_is_contiguous(bd) ? bd : ggml_cont(ctx, bd);
}

// The relative shift as a strided view of contiguous scores (Lp, T_q, …): element (j, i) of the
// (T_kv, T_q, …) result is bd[T_q − 1 − i + j, i].
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * bd, int64_t t_kv) {
    const int64_t t_q = bd->ne[1];
    const size_t es = ggml_element_size(bd);
    const size_t row = t_q == 1 ? t_kv * es : (bd->ne[0] - 1) * es;
    return ggml_view_4d(ctx, bd, t_kv, t_q, bd->ne[2], bd->ne[3], row, bd->nb[2], bd->nb[3], (t_q - 1) * es);
}

// Strides without gaps in every dimension: ggml counts a view as contiguous when only a dimension
// of extent 1 has a gap behind it (the shifted scores of two frames), which ggml_scale refuses.
bool dense(const ggml_tensor * t) {
    size_t stride = ggml_element_size(t);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->nb[i] != stride) return false;
        stride *= static_cast<size_t>(t->ne[i]);
    }
    return true;
}

ggml_tensor * f16_mask(ggml_context * ctx, ggml_tensor * scores, float scale) {
    ggml_tensor * c = dense(scores) ? scores : ggml_cont(ctx, scores);
    return ggml_cast(ctx, ggml_scale(ctx, c, scale), GGML_TYPE_F16);
}

// (dk, T_q, H, B) probabilities-weighted values → (D, T_q, B).
ggml_tensor * merge_heads(ggml_context * ctx, ggml_tensor * out, int64_t d, int64_t t_q, int64_t b) {
    return ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), d, t_q, b);
}

// softmax((K · q_u + bd) × s) applied to V; K and V are (dk, T_kv, H, B).
ggml_tensor * plain_attention(ggml_context * ctx, ggml_tensor * q_u, ggml_tensor * k, ggml_tensor * v, ggml_tensor * bd,
                              float scale) {
    ggml_tensor * scores = ggml_add(ctx, ggml_mul_mat(ctx, k, q_u), bd);
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // (T_kv, dk, H, B)
    return ggml_mul_mat(ctx, vt, probs);                                  // (dk, T_q, H, B)
}

// Whether windows of w frames at stride u, the sequence padded by window_left on both sides, reach
// every chunk.
bool windows_cover(int64_t u, int64_t n_chunks, int64_t w, int64_t window_left) {
    const int64_t span = u * n_chunks + 2 * window_left - w;
    if ((span >= 0 ? span / u + 1 : 0) >= n_chunks) return true;
    fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
    return false;
}

}  // namespace

ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * q, int64_t u, int64_t n_chunks) {
    const int64_t extra = u * n_chunks - q->ne[2];
    if (extra > 0) q = ggml_pad_ext(ctx, q, 0, 0, 0, 0, 0, static_cast<int>(extra), 0, 0);
    q = ggml_reshape_4d(ctx, q, q->ne[0], q->ne[1], u, n_chunks * q->ne[3]);  // (dk, H, u, n·B)
    return ggml_permute(ctx, q, 0, 2, 1, 3);
}

ggml_tensor * window_chunks(ggml_context * ctx, ggml_tensor * t, int64_t n_heads, int64_t u, int64_t n_chunks,
                            int64_t w, int64_t window_left, ggml_type type) {
    const int64_t d = t->ne[0], dk = d / n_heads, b = t->ne[2], tp = u * n_chunks;
    if (!windows_cover(u, n_chunks, w, window_left)) return nullptr;
    // One time row per (dk, head, batch) channel, padded at the end to whole chunks.
    ggml_tensor * rows =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, dk, n_heads, t->ne[1], b), 1, 2, 0, 3));
    if (tp > rows->ne[0]) rows = ggml_pad_ext(ctx, rows, 0, static_cast<int>(tp - rows->ne[0]), 0, 0, 0, 0, 0, 0);
    rows = ggml_reshape_3d(ctx, rows, tp, 1, dk * n_heads * b);
    // im2col reads only the kernel's shape.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, type, w, 1);
    ggml_tensor * cols = ggml_im2col(ctx, shape, rows, static_cast<int>(u), 0, static_cast<int>(window_left), 0, 1, 0,
                                     false, type);  // (w, n_windows, dk·H·B)
    ggml_tensor * first =
        ggml_view_4d(ctx, cols, w, n_chunks, dk, n_heads * b, cols->nb[1], cols->nb[2], dk * cols->nb[2], 0);
    ggml_tensor * a = ggml_cont(ctx, ggml_permute(ctx, first, 1, 2, 0, 3));  // (dk, w, n, H·B)
    a = ggml_reshape_4d(ctx, a, dk * w, n_chunks, n_heads, b);
    a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));  // (dk·w, H, n, B)
    return ggml_reshape_4d(ctx, a, dk, w, n_heads, n_chunks * b);
}

ggml_tensor * window_frames(ggml_context * ctx, ggml_tensor * t, int64_t n_heads, int64_t u, int64_t n_chunks,
                            int64_t w, int64_t window_left) {
    if (t->ne[2] != 1 || !windows_cover(u, n_chunks, w, window_left)) return nullptr;
    // Zero frames before the first window and after the sequence, as window_chunks pads them.
    ggml_tensor * frames = padded_frames(ctx, t, window_left, (n_chunks - 1) * u + w);
    return ggml_permute(ctx, ggml_reshape_4d(ctx, frames, t->ne[0] / n_heads, n_heads, frames->ne[1], 1), 0, 2, 1, 3);
}

ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos_table,
                           const ConformerBlockWeights & w, const ConformerAttnOptions & opt, ggml_tensor * x_q,
                           ggml_tensor * k, ggml_tensor * v) {
    const int64_t d = opt.d_model, n_heads = opt.n_heads, dk = d / n_heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

    // Geometry: query and key lengths, checked against the position table and, when windowed,
    // against the chunk mask.
    const bool precomputed = k && v;
    const bool rectangular = precomputed || (x_q && x_q != x_kv);
    ggml_tensor * q_in = x_q ? x_q : x_kv;
    const int64_t t_q = q_in->ne[1], b = q_in->ne[2];
    const int64_t t_kv = precomputed ? k->ne[1] : x_kv->ne[1];
    const int64_t n_pos = opt.pos_proj ? opt.pos_proj->ne[1] : pos_table->ne[1];
    if (rectangular && n_pos != t_q + t_kv - 1) {
        fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                static_cast<long long>(n_pos), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }
    const int64_t u = opt.window_chunk;
    const bool windowed = u > 0;
    const int64_t n_chunks = windowed ? (t_q + u - 1) / u : 0;
    const int64_t w_len = opt.window_length;
    if (windowed) {
        const ggml_tensor * m = opt.attn_mask;
        const bool ok = !rectangular && w_len > 0 && n_chunks > 0 && opt.window_left >= 0 && w_len + u == n_pos + 1 &&
                        m && m->ne[0] == w_len && m->ne[1] == u && m->ne[3] == b * n_chunks;
        if (!ok) {
            fprintf(stderr,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                    "pos=%lld)\n",
                    static_cast<long long>(t_q), static_cast<long long>(b), static_cast<long long>(u),
                    static_cast<long long>(w_len), static_cast<long long>(n_chunks), static_cast<long long>(n_pos));
            return nullptr;
        }
    }

    // Projections, and the position biases on the queries. P is (dk, L, H).
    ggml_tensor * q = linear(ctx, w.linear_q_w, w.linear_q_b, q_in);
    ggml_tensor * kk = k ? k : linear(ctx, w.linear_k_w, w.linear_k_b, x_kv);
    ggml_tensor * vv = v ? v : linear(ctx, w.linear_v_w, w.linear_v_b, x_kv);
    ggml_tensor * p = opt.pos_proj;
    if (!p) {
        ggml_tensor * proj = linear(ctx, w.linear_pos_w, nullptr, pos_table);
        p = ggml_permute(ctx, ggml_reshape_3d(ctx, proj, dk, n_heads, n_pos), 0, 2, 1, 3);
    }
    ggml_tensor * q4 = ggml_reshape_4d(ctx, q, dk, n_heads, t_q, b);
    // Windowed queries fill whole chunks; padded once here rather than after each bias.
    if (windowed && u * n_chunks > t_q)
        q4 = ggml_pad_ext(ctx, q4, 0, 0, 0, 0, 0, static_cast<int>(u * n_chunks - t_q), 0, 0);
    ggml_tensor * q_u = ggml_add(ctx, q4, w.pos_bias_u);  // (dk, H, T_q, B)
    ggml_tensor * q_v = ggml_add(ctx, q4, w.pos_bias_v);

    const bool cast_kv =
        opt.kv_cast == 1 || (opt.kv_cast == 43 && !(w.linear_k_w && w.linear_k_w->type == GGML_TYPE_F32));
    // On a CPU primary the flash form runs as host-library products over F32 keys and values
    // (blas_attention.h), with the position term as its mask.
    const bool host = opt.use_flash && !rectangular && opt.conv_paths.cpu_primary;
    ggml_tensor * out;

    if (!windowed) {
        // Whole-sequence attention.
        q_u = ggml_permute(ctx, q_u, 0, 2, 1, 3);  // (dk, T_q, H, B)
        q_v = ggml_permute(ctx, q_v, 0, 2, 1, 3);
        ggml_tensor * k4 = heads(ctx, kk, n_heads);
        ggml_tensor * v4 = heads(ctx, vv, n_heads);
        const bool limited = !opt.full_chunk_mask && opt.att_context_left >= 0 && opt.att_context_right >= 0;
        const bool chunk_mask = opt.full_chunk_mask && opt.attn_mask;
        const bool flash = opt.use_flash && !rectangular && !host;

        ggml_tensor * mask;  // position scores (and masks): F32 (T_kv, T_q, H, B), or the flash F16 mask
        if (host) {
            // Distance row of key j for query i: its offset j − i from the table's middle, or from
            // the left context's end when the table only spans the limited context.
            const int64_t offset = limited ? opt.att_context_left : t_q - 1;
            mask = shifted_position_mask(ctx, p, q_v, t_kv, offset, scale, chunk_mask ? opt.attn_mask : nullptr,
                                         opt.attn_pad_mask);
        } else if (flash && !limited && !chunk_mask && !opt.attn_pad_mask) {
            // Head by head, so no full F32 score matrix exists at once.
            std::vector<ggml_tensor *> parts;
            for (int64_t h = 0; h < n_heads; ++h) {
                ggml_tensor * p_h = ggml_view_3d(ctx, p, dk, n_pos, 1, p->nb[1], p->nb[2], h * p->nb[2]);
                ggml_tensor * qv_h =
                    ggml_view_4d(ctx, q_v, dk, t_q, 1, b, q_v->nb[1], q_v->nb[2], q_v->nb[3], h * q_v->nb[2]);
                parts.push_back(f16_mask(ctx, rel_shift(ctx, ggml_mul_mat(ctx, p_h, qv_h), t_kv), scale));
            }
            mask = concat_tree(ctx, parts, 2);
        } else {
            ggml_tensor * bd = ggml_mul_mat(ctx, p, q_v);  // (L, T_q, H, B)
            if (limited) bd = pad_scores(ctx, bd, t_q - 1 - opt.att_context_left, t_q - 1 - opt.att_context_right);
            bd = rel_shift(ctx, bd, t_kv);
            if (chunk_mask) bd = ggml_add(ctx, bd, opt.attn_mask);
            if (opt.attn_pad_mask) bd = ggml_add(ctx, bd, opt.attn_pad_mask);
            mask = flash ? f16_mask(ctx, bd, scale) : bd;
        }
        if (host) {
            out = ggml_reshape_3d(ctx, blas_attention(ctx, q_u, k4, v4, mask, scale), d, t_q, b);
        } else if (flash) {
            if (cast_kv) {
                k4 = ggml_cast(ctx, k4, GGML_TYPE_F16);
                v4 = ggml_cast(ctx, v4, GGML_TYPE_F16);
            }
            out = ggml_flash_attn_ext(ctx, q_u, k4, v4, mask, scale, 0.0f, 0.0f);  // (dk, H, T_q, B)
            out = ggml_reshape_3d(ctx, out, d, t_q, b);
        } else {
            out = merge_heads(ctx, plain_attention(ctx, q_u, k4, v4, mask, scale), d, t_q, b);
        }
    } else {
        // Windowed: each chunk of u queries attends to its own window of w keys.
        const bool flash = opt.use_flash && !host;
        const ggml_type kv_type = flash && cast_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor * qu_c = split_heads(ctx, q_u, u, n_chunks);  // (dk, u, H, B·n)
        ggml_tensor * qv_c = split_heads(ctx, q_v, u, n_chunks);
        // The host attention reads one sequence's windows in place, overlapping.
        const bool in_place = host && b == 1;
        ggml_tensor * k_win = in_place ? window_frames(ctx, kk, n_heads, u, n_chunks, w_len, opt.window_left)
                                       : window_chunks(ctx, kk, n_heads, u, n_chunks, w_len, opt.window_left, kv_type);
        if (!k_win) return nullptr;
        ggml_tensor * v_win = in_place ? window_frames(ctx, vv, n_heads, u, n_chunks, w_len, opt.window_left)
                                       : window_chunks(ctx, vv, n_heads, u, n_chunks, w_len, opt.window_left, kv_type);
        ggml_tensor * scores = nullptr;  // F32 position scores and mask, or the flash F16 mask
        if (host) {
            scores = shifted_position_mask(ctx, p, qv_c, w_len, u - 1, scale, opt.attn_mask, nullptr);
        } else {
            scores = ggml_add(ctx, rel_shift(ctx, ggml_mul_mat(ctx, p, qv_c), w_len), opt.attn_mask);
            if (flash) scores = f16_mask(ctx, scores, scale);
        }
        if (host) {
            ggml_tensor * att = blas_attention(ctx, qu_c, k_win, v_win, scores, scale, in_place ? u : 0);
            out = ggml_reshape_3d(ctx, att, d, u * n_chunks, b);
        } else if (flash) {
            out = ggml_flash_attn_ext(ctx, qu_c, k_win, v_win, scores, scale, 0.0f, 0.0f);
            out = ggml_reshape_3d(ctx, out, d, u * n_chunks, b);
        } else {
            out = merge_heads(ctx, plain_attention(ctx, qu_c, k_win, v_win, scores, scale), d, u * n_chunks, b);
        }
        if (u * n_chunks != t_q) out = ggml_cont(ctx, ggml_view_3d(ctx, out, d, t_q, b, out->nb[1], out->nb[2], 0));
    }
    return linear(ctx, w.linear_out_w, w.linear_out_b, out);
}

}  // namespace sornak::conformer
