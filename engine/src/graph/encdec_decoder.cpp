/*
 * Composes a pre-norm decoder out of ggml nodes: embedding, then layers that each add
 * self-attention, cross-attention and feed-forward to a residual stream, then the head. Layers
 * communicate with earlier tokens through the cache alone, writing their new keys and values
 * before viewing the rows to attend to. The cross keys and values have to be written first,
 * earlier in the same graph or by one already computed. The span variant fixes its positions when
 * built, while the step variants take the cache row as an input and can be run again for later
 * tokens.
 */
#include "graph/encdec_decoder.h"

#include <tuple>

#include "graph/encdec_attention.h"
#include "graph/encdec_cache_writes.h"
#include "graph/helpers.h"

namespace sornak {
namespace {

// Normalises its own input and returns just the branch; adding it to the residual stream is left
// to the caller.
ggml_tensor * feed_forward(ggml_context * ctx, const EncDecDecoder & dec, const EncDecDecoderLayer & lw,
                           ggml_tensor * x) {
    ggml_tensor * f = linear(ctx, lw.ffn_up_w, lw.ffn_up_b, layer_norm(ctx, x, lw.norm3_w, lw.norm3_b));
    return linear(ctx, lw.ffn_down_w, lw.ffn_down_b, dec.relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
}

// Rows of one layer over all sequences, the slab size encdec_cache_heads expects. The batched
// views take n_ctx alone, as they multiply by the batch themselves.
int64_t self_slab_rows(const EncDecKvCache & cache) { return int64_t{cache.batch} * cache.n_ctx; }

}  // namespace

// tok and pos receive the raw lookups, before the sum and the norm. ids and positions need the
// same length, one position per token.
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
    // Each layer projects the same encoder output with its own weights. A decoder whose layer list
    // is null counts as having no layers, so nothing is written.
    for (int l = 0; l < dec.n_layers(); ++l) {
        const EncDecDecoderLayer & lw = dec.layer(l);
        encdec_write_cross(ctx, graph, cache, l, x, lw.cross_k_w, lw.cross_k_b, lw.cross_v_w, lw.cross_v_b);
    }
}

ggml_tensor * encdec_cross_attention(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                     ggml_tensor * x, int layer, int T_enc, bool flash) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.cross_q_w, lw.cross_q_b, x), h, heads, x->ne[1]);
    // The slab size comes from the cache's capacity, not from T_enc, so a shorter encoder output
    // still finds each layer's start. T_enc just limits how many frames are read.
    const int64_t slab = int64_t{cache.batch} * cache.cross_rows;
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_cross, slab, T_enc, d, heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_cross, slab, T_enc, d, heads, layer);
    return linear(ctx, lw.cross_o_w, lw.cross_o_b,
                  encdec_attend(ctx, q, k, v, nullptr, encdec_head_scale(q->ne[0]), flash));
}

// n_past goes into view offsets and sizes, so the graph fits that one position. With n_past = 4
// and n = 3, rows 4–6 are written, rows 0–6 are read and the mask is (7, 3). Without a mask each
// token also attends to the later ones of its span.
ggml_tensor * encdec_layer_span(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, int n_past, ggml_tensor * mask,
                                int T_enc, bool flash, EncDecLayerBranches * branches) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads, n = x->ne[1], n_kv = n_past + n;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, n);
    // Has to come before the attention is expanded: k and v below are views of the cache and do
    // not depend on these copies. Expanding them also pulls in x, which keeps the previous layers'
    // nodes ahead of this one's.
    encdec_write_self(ctx, graph, cache, layer, n_past, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                      linear(ctx, lw.self_v_w, lw.self_v_b, a));
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_self, self_slab_rows(cache), n_kv, d, heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_self, self_slab_rows(cache), n_kv, d, heads, layer);
    ggml_tensor * o =
        linear(ctx, lw.self_o_w, lw.self_o_b, encdec_attend(ctx, q, k, v, mask, encdec_head_scale(q->ne[0]), flash));
    x = ggml_add(ctx, x, o);
    ggml_tensor * c =
        encdec_cross_attention(ctx, dec, cache, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b), layer, T_enc, flash);
    x = ggml_add(ctx, x, c);
    ggml_tensor * f = feed_forward(ctx, dec, lw, x);
    // The branches are taken after their output linears and before the residual additions.
    if (branches) *branches = {o, c, f};
    return ggml_add(ctx, x, f);
}

// Nothing here depends on the token's position except through kv_idx and the mask. The attention
// spans all `window` rows whether filled or not, so the mask has to hide the unfilled ones, and
// kv_idx has to be below `window` for the token to see itself. The cache must hold one sequence,
// because the write shapes its row by cache.batch.
ggml_tensor * encdec_layer_step(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                int window, ggml_tensor * mask, int T_enc, bool flash) {
    const int64_t d = dec.d, heads = dec.n_heads, h = d / heads;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, 1);
    encdec_write_self_rows(ctx, graph, cache, layer, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                           linear(ctx, lw.self_v_w, lw.self_v_b, a), kv_idx);
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_self, self_slab_rows(cache), window, d, heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_self, self_slab_rows(cache), window, d, heads, layer);
    x = ggml_add(
        ctx, x,
        linear(ctx, lw.self_o_w, lw.self_o_b, encdec_attend(ctx, q, k, v, mask, encdec_head_scale(q->ne[0]), flash)));
    x = ggml_add(
        ctx, x,
        encdec_cross_attention(ctx, dec, cache, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b), layer, T_enc, flash));
    return ggml_add(ctx, x, feed_forward(ctx, dec, lw, x));
}

ggml_tensor * encdec_layer_step_batched(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                        const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                        int window, ggml_tensor * self_mask, ggml_tensor * cross_mask) {
    const int64_t d = dec.d, heads = dec.n_heads, b = cache.batch;
    const EncDecDecoderLayer & lw = dec.layer(layer);
    ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
    // Left as [d, B], since encdec_attend_batched splits the heads itself. The scale below is
    // therefore taken from k: with d = 512 and 8 heads, k->ne[0] is 64 and the scale 1/8, where
    // q->ne[0] would be 512.
    ggml_tensor * q = linear(ctx, lw.self_q_w, lw.self_q_b, a);
    encdec_write_self_rows(ctx, graph, cache, layer, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                           linear(ctx, lw.self_v_w, lw.self_v_b, a), kv_idx);
    ggml_tensor * k = encdec_cache_heads_batched(ctx, cache.k_self, cache.n_ctx, window, d, heads, b, layer);
    ggml_tensor * v = encdec_cache_heads_batched(ctx, cache.v_self, cache.n_ctx, window, d, heads, b, layer);
    x = ggml_add(ctx, x,
                 linear(ctx, lw.self_o_w, lw.self_o_b,
                        encdec_attend_batched(ctx, q, k, v, self_mask, encdec_head_scale(k->ne[0]))));

    ggml_tensor * c = linear(ctx, lw.cross_q_w, lw.cross_q_b, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b));
    // Reads cache.T_enc frames of every sequence, at a stride of cross_rows, so cross_mask needs
    // T_enc entries per sequence and has to hide the frames a shorter one does not use.
    ggml_tensor * ck =
        encdec_cache_heads_batched(ctx, cache.k_cross, cache.cross_rows, cache.T_enc, d, heads, b, layer);
    ggml_tensor * cv =
        encdec_cache_heads_batched(ctx, cache.v_cross, cache.cross_rows, cache.T_enc, d, heads, b, layer);
    x = ggml_add(ctx, x,
                 linear(ctx, lw.cross_o_w, lw.cross_o_b,
                        encdec_attend_batched(ctx, c, ck, cv, cross_mask, encdec_head_scale(ck->ne[0]))));
    return ggml_add(ctx, x, feed_forward(ctx, dec, lw, x));
}

}  // namespace sornak
