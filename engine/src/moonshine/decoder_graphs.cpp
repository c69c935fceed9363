/*
 * Builds the ggml graphs of a decoder with rotary self-attention, cross-attention and a gated
 * feed-forward, for one sequence or a batch. The cross graphs project encoder output into the
 * cache; the decoder and step graphs read those rows, so a cross graph must have been computed
 * first. In each layer the new self keys and values are written to the cache before attention
 * reads it, and each sub-layer adds its result to the running x. Nothing is computed here: the
 * caller allocates the graph, fills the inputs and runs it, and a null graph in the result means
 * that building was refused.
 */
#include "moonshine/decoder_graphs.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "graph/encdec_attention.h"
#include "graph/encdec_cache_writes.h"
#include "graph/helpers.h"

namespace sornak::moonshine {
namespace {

// Node capacities for ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity, so
// deeper models or more nodes per layer may need larger figures.
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

// Derived from the view alone, so the projections, cache reads and attention of a graph agree on
// the head layout.
Heads heads_of(const DecoderView & v) {
    return make_heads(v.d_model, v.n_heads, v.pad_head_dim_to, v.partial_rotary_factor);
}

// q [hd, H, n] over k, v [hd, H, rows]; returns [D, n].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                        const Heads & h, bool flash) {
    return encdec_attend(ctx, q, k, v, mask, h.scale, flash, h.padded);
}

// One query per sequence: q [D, n] over batched cache heads [hd, rows, H, n]; returns [D, n].
ggml_tensor * attention_batched(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                ggml_tensor * mask, const Heads & h) {
    return encdec_attend_batched(ctx, q, k, v, mask, h.scale, h.padded);
}

// The self-attention projections of the normalised a [D, n]: q as rotated heads [hd, H, n], the
// rotated keys and the values as cache rows [D, n].
struct SelfProjections {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

SelfProjections self_projections(ggml_context * ctx, const DecoderLayerWeights & lw, ggml_tensor * a,
                                 ggml_tensor * positions, const Heads & h, float theta) {
    // With D 288, 8 heads and 3 tokens, a projection goes from [288, 3] to [36, 8, 3] for the
    // rotation. The keys are then flattened back to [288, 3], the row shape of the cache; the
    // values skip the rotation and stay flat.
    const int64_t n = a->ne[1];
    auto heads = [&](ggml_tensor * weight) {
        return ggml_reshape_3d(ctx, linear(ctx, weight, nullptr, a), h.hd, h.n, n);
    };
    // Keys are rotated by their own positions before they are cached, so later steps can reuse the
    // rows without rotating them again.
    ggml_tensor * k = rotate(ctx, heads(lw.self_k_w), positions, h, theta);
    return {rotate(ctx, heads(lw.self_q_w), positions, h, theta), ggml_reshape_2d(ctx, k, h.d, n),
            linear(ctx, lw.self_v_w, nullptr, a)};
}

// The decoder's head: final norm and the output projection, [V, T] raw logits.
ggml_tensor * head(ggml_context * ctx, const DecoderView & v, ggml_tensor * x, ggml_tensor ** normed = nullptr) {
    ggml_tensor * y = layer_norm(ctx, x, v.final_norm, nullptr);
    // Lets a caller name the normalised state for inspection without building the norm twice.
    if (normed) *normed = y;
    return linear(ctx, v.head, nullptr, y);
}

}  // namespace

// The result has no output tensor: the graph consists of the cache writes that encdec_write_cross
// adds, and their effect stays in the cache for later graphs.
CrossKvGraph decoder_cross_kv_graph(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int T_enc) {
    CrossKvGraph out;
    if (!ctx || T_enc <= 0) {
        log_message(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", v.owner, static_cast<void *>(ctx), T_enc);
        return out;
    }
    ggml_tensor * x = new_input(ctx, GGML_TYPE_F32, v.cross_input, v.d_model, T_enc);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "%s cross_kv: ggml_new_graph_custom failed", v.owner);
        return out;
    }
    for (size_t l = 0; l < v.layers->size(); ++l) {
        const DecoderLayerWeights & lw = (*v.layers)[l];
        encdec_write_cross(ctx, graph, cache, static_cast<int>(l), x, lw.cross_k_w, nullptr, lw.cross_v_w, nullptr);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

// The same layer loop with a third dimension for the sequences. T_max is the padded length, so
// padding frames get keys and values too, and the step graph's cross mask has to hide them.
// Invalid arguments give an empty result without a message.
CrossKvGraph decoder_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache,
                                            int T_max, int n) {
    CrossKvGraph out;
    if (!ctx || T_max <= 0 || n <= 0) return out;
    ggml_tensor * x = new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", v.d_model, T_max, n);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
    if (!graph) return out;
    for (size_t l = 0; l < v.layers->size(); ++l) {
        const DecoderLayerWeights & lw = (*v.layers)[l];
        encdec_write_cross(ctx, graph, cache, static_cast<int>(l), x, lw.cross_k_w, nullptr, lw.cross_v_w, nullptr);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

// The first projection yields two halves per token, the value and then the gate; the result is
// SiLU(gate) times value, projected back. With 8 F32 outputs, G is 4 and the gate view starts 16
// bytes into each row. Both views keep the full row stride of u, so nothing is copied. Swapping
// the halves would keep the shapes but change the result.
ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayerWeights & lw) {
    ggml_tensor * u = linear(ctx, lw.fc1_w, lw.fc1_b, x);  // [2G, T]
    const int64_t g = u->ne[0] / 2;
    ggml_tensor * value = ggml_view_2d(ctx, u, g, u->ne[1], u->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(ctx, u, g, u->ne[1], u->nb[1], ggml_element_size(u) * static_cast<size_t>(g));
    return linear(ctx, lw.fc2_w, lw.fc2_b, ggml_swiglu_split(ctx, gate, value));
}

// Reads the cross rows of one layer and writes nothing. There is no mask because a single sequence
// has no padding among its T_enc frames.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const EncDecKvCache & cache,
                              const DecoderLayerWeights & lw, const DecoderView & v, int layer, int T_enc, bool flash) {
    const Heads h = heads_of(v);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.cross_q_w, nullptr, x), h.hd, h.n, x->ne[1]);
    // The slab comes from the cache's own dimensions, while the T_enc argument says how many rows
    // to read; mixing the two up would shift the rows of later layers.
    const int64_t slab = int64_t{cache.batch} * cache.T_enc;
    ggml_tensor * keys = encdec_cache_heads(ctx, cache.k_cross, slab, T_enc, h.d, h.n, layer);
    ggml_tensor * values = encdec_cache_heads(ctx, cache.v_cross, slab, T_enc, h.d, h.n, layer);
    return linear(ctx, lw.cross_out_w, nullptr, attention(ctx, q, keys, values, nullptr, h, flash));
}

// Runs n tokens that follow n_past cached ones. Its views and write offset are fixed when it is
// built, so a graph serves one n_past only, unlike the step graph below, which takes its row index
// as an input.
DecoderGraph decoder_graph_kv(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int n, int n_past,
                              int T_enc, bool want_argmax, bool flash) {
    DecoderGraph out;
    if (!ctx || n <= 0 || T_enc <= 0) {
        log_message(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.owner,
                    static_cast<void *>(ctx), n, T_enc);
        return out;
    }
    // Summed in 64 bits so that the check cannot be passed by overflow. With n_past 10 and n 3,
    // the tokens take rows 10 to 12 and attention covers 13 rows.
    const int64_t n_kv = int64_t{n_past} + n;
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_message(kLogError, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", v.owner, static_cast<int>(n_kv), cache.n_ctx);
        return out;
    }
    const Heads h = heads_of(v);
    out.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    out.pos_ids = new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    out.token_emb = tap(ggml_get_rows(ctx, v.token_embd, out.token_ids), "dec.token_emb");
    // Scaling by 1 leaves the values alone but makes a separate node, so the sum can carry its own
    // name beside the embedding.
    ggml_tensor * x = out.embed_sum = tap(ggml_scale(ctx, out.token_emb, 1.0f), "dec.embed_sum");
    ggml_tensor * mask = nullptr;
    // A single token may attend to every row up to its own, so it needs no mask. Several tokens
    // do: with n_past 10 and n 3, the caller fills a 13 × 3 mask that opens 11, 12 and 13 rows in
    // turn. The host writes F32 and attention receives F16.
    if (n >= 2) {
        out.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "%s decoder_kv: ggml_new_graph_custom failed", v.owner);
        return out;
    }
    char name[64];
    for (size_t l = 0; l < v.layers->size(); ++l) {
        const DecoderLayerWeights & lw = (*v.layers)[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_ids, h, v.rope_theta);
        // The views below are taken from the cache tensor, not from the result of this write, so
        // ggml sees no dependency between them. The write has to enter the graph before the
        // attention nodes, or these tokens would attend to stale rows.
        encdec_write_self(ctx, graph, cache, layer, n_past, p.k, p.v);
        const int64_t slab_rows = int64_t{cache.batch} * cache.n_ctx;
        ggml_tensor * ks = encdec_cache_heads(ctx, cache.k_self, slab_rows, n_kv, h.d, h.n, layer);
        ggml_tensor * vs = encdec_cache_heads(ctx, cache.v_self, slab_rows, n_kv, h.d, h.n, layer);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention(ctx, p.q, ks, vs, mask, h, flash)));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, layer_norm(ctx, x, lw.norm_cross_w, nullptr), cache, lw, v, layer, T_enc, flash));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
        ggml_tensor * block = nullptr;
        // Without a dump_block filter every block is named. A declined block still pushes a null,
        // which keeps block_outs indexed by layer.
        if (!v.dump_block || v.dump_block(layer, static_cast<int>(v.layers->size()))) {
            std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
            block = tap(x, name);
        }
        out.block_outs.push_back(block);
    }
    ggml_tensor * normed = nullptr;
    ggml_tensor * logits = out.logits_raw = head(ctx, v, x, &normed);
    out.out_before_head = tap(normed, "dec.out_before_head");
    tap(logits, "dec.logits_raw");
    // Marked as an output so that the allocator does not reuse its memory for later nodes and the
    // raw logits can be read after the run.
    ggml_set_output(logits);
    ggml_tensor * result = nullptr;
    // Either log-probabilities for all n positions, or the best token after the last position
    // alone; argmax stays unset in the first case.
    if (!want_argmax) {
        result = out.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    } else {
        // With 3 tokens the view starts two rows in and covers the V logits of the last token, the
        // one whose successor is wanted.
        if (n > 1) logits = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * static_cast<size_t>(n - 1));
        out.logits = name_tensor(logits, "dec.logits");
        result = out.argmax = name_tensor(ggml_argmax(ctx, logits), "dec.argmax");
    }
    ggml_set_output(result);
    // Pulls in the chain behind the result; the cache writes are not part of that chain and were
    // added to the graph layer by layer.
    ggml_build_forward_expand(graph, result);
    out.graph = graph;
    return out;
}

// Runs one token with a fixed window. The cache row, position and mask are inputs, so the same
// graph can serve successive steps until the position reaches the window; then a wider one is
// needed.
StepGraph decoder_step_graph(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int window,
                             int T_enc, bool flash) {
    StepGraph out;
    if (!ctx || window <= 0 || T_enc <= 0) {
        log_message(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", v.owner, window, T_enc);
        return out;
    }
    if (window > cache.n_ctx) {
        log_message(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", v.owner, window, cache.n_ctx);
        return out;
    }
    const Heads h = heads_of(v);
    out.token_id = new_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = new_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Attention covers the whole window, including rows not yet written, so the caller must close
    // those. With window 8 and the token in row 5, entries 0 to 5 are open and 6 and 7 are -inf.
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", window, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "%s step: ggml_new_graph_custom failed", v.owner);
        return out;
    }
    ggml_tensor * x = ggml_get_rows(ctx, v.token_embd, out.token_id);
    for (size_t l = 0; l < v.layers->size(); ++l) {
        const DecoderLayerWeights & lw = (*v.layers)[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_id, h, v.rope_theta);
        // The destination row is read from kv_idx at run time. As in decoder_graph_kv, the write
        // must precede the views of the cache, because the token also attends to its own row.
        encdec_write_self_rows(ctx, graph, cache, layer, p.k, p.v, out.kv_idx);
        const int64_t slab_rows = int64_t{cache.batch} * cache.n_ctx;
        ggml_tensor * ks = encdec_cache_heads(ctx, cache.k_self, slab_rows, window, h.d, h.n, layer);
        ggml_tensor * vs = encdec_cache_heads(ctx, cache.v_self, slab_rows, window, h.d, h.n, layer);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention(ctx, p.q, ks, vs, out.mask, h, flash)));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, layer_norm(ctx, x, lw.norm_cross_w, nullptr), cache, lw, v, layer, T_enc, flash));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
    }
    out.argmax = name_tensor(ggml_argmax(ctx, head(ctx, v, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    // Records the mask length and the number of cache rows this graph was built for.
    out.window = window;
    out.graph = graph;
    return out;
}

BatchedStepGraph decoder_step_graph_batched(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache,
                                            int window, int T_max, int n, bool flash) {
    BatchedStepGraph out;
    // attention_batched has no switch for another path, so a request without flash attention is
    // refused rather than quietly ignored.
    if (!flash) {
        log_message(kLogError, "%s step(batched): requires flash path", v.owner);
        return out;
    }
    if (!ctx || window <= 0 || T_max <= 0 || n <= 0) return out;
    const Heads h = heads_of(v);
    // The windows are shared: all sequences use the same number of self rows and the same padded
    // frame count, and the two masks carry the differences between them.
    const EncDecBatchedStepInputs in = encdec_batched_step_inputs(ctx, window, T_max, n);
    out.token_ids = in.token_ids;
    out.pos_ids = in.pos_ids;
    out.kv_idx = in.kv_idx;
    out.self_mask = in.self_mask;
    out.cross_mask = in.cross_mask;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (!graph) return out;

    ggml_tensor * x = ggml_get_rows(ctx, v.token_embd, out.token_ids);  // [D, n]
    for (size_t l = 0; l < v.layers->size(); ++l) {
        const DecoderLayerWeights & lw = (*v.layers)[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        // One position per sequence: the sequences stand where the rotary operation takes tokens.
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_ids, h, v.rope_theta);
        // The projections hold one row per sequence, so kv_idx must name n destination rows, one
        // for each.
        encdec_write_self_rows(ctx, graph, cache, layer, p.k, p.v, out.kv_idx);
        // n_ctx is the distance between sequences in the cache and window the number of rows read
        // from each. With 36 values per head, 8 heads, window 64 and 4 sequences, the view is [36,
        // 64, 8, 4].
        ggml_tensor * ks = encdec_cache_heads_batched(ctx, cache.k_self, cache.n_ctx, window, h.d, h.n, n, layer);
        ggml_tensor * vs = encdec_cache_heads_batched(ctx, cache.v_self, cache.n_ctx, window, h.d, h.n, n, layer);
        // The rotation needed separate heads, but attention_batched takes its queries as [D, n].
        // The cross query below is not rotated and already has that shape.
        ggml_tensor * qf = ggml_reshape_2d(ctx, p.q, h.d, n);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention_batched(ctx, qf, ks, vs, out.self_mask, h)));

        ggml_tensor * c = linear(ctx, lw.cross_q_w, nullptr, layer_norm(ctx, x, lw.norm_cross_w, nullptr));
        // Stride and row count are both T_max here, so the cache must have been made with exactly
        // that many frames per sequence; decode_batch checks this before building.
        ggml_tensor * ck = encdec_cache_heads_batched(ctx, cache.k_cross, T_max, T_max, h.d, h.n, n, layer);
        ggml_tensor * cv = encdec_cache_heads_batched(ctx, cache.v_cross, T_max, T_max, h.d, h.n, n, layer);
        x = ggml_add(ctx, x,
                     linear(ctx, lw.cross_out_w, nullptr, attention_batched(ctx, c, ck, cv, out.cross_mask, h)));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
    }
    // The logits are [V, n], so one argmax gives the next token of each sequence, in batch order.
    out.argmax = name_tensor(ggml_argmax(ctx, head(ctx, v, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

}  // namespace sornak::moonshine
