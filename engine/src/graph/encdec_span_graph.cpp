/*
 * Builds one graph that runs n tokens through the embedding, each decoder layer and the head,
 * against the key/value cache. The inputs are created first and returned in the record, for the
 * caller to fill before computing. The layer tap is called while the graph is built, so it sees
 * tensors that have no values yet.
 */
#include "graph/encdec_span_graph.h"

#include "core/log.h"
#include "graph/helpers.h"

namespace sornak {

EncDecSpanGraph encdec_span_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache, int n,
                                  int n_past, int T_enc, const EncDecSpanOptions & options,
                                  const EncDecLayerTap & tap) {
    EncDecSpanGraph out;
    if (!ctx || n <= 0 || T_enc <= 0) {
        log_message(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", options.owner,
                    static_cast<void *>(ctx), n, T_enc);
        return out;
    }
    out.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    out.pos_ids = new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    ggml_tensor * x = encdec_embed(ctx, dec, out.token_ids, out.pos_ids, &out.token_emb, &out.pos_emb);
    out.embed_norm = name_tensor(x, "dec.embed_norm");
    name_tensor(out.token_emb, "dec.token_emb");
    name_tensor(out.pos_emb, "dec.pos_emb");
    ggml_tensor * mask = nullptr;
    // A single token may attend to each earlier position and itself, so it needs no mask. With
    // n_past = 10 and n = 3 the mask is 13 wide and has 3 rows.
    if (n >= 2) {
        out.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", int64_t{n_past} + n, n);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, options.graph_nodes, false);
    if (!graph) {
        log_message(kLogError, "%s decoder_kv: ggml_new_graph_custom failed", options.owner);
        return out;
    }
    for (int l = 0; l < dec.n_layers(); ++l) {
        EncDecLayerBranches branches;
        x = encdec_layer_span(ctx, graph, dec, cache, x, l, n_past, mask, T_enc, options.flash, &branches);
        if (tap) tap(l, x, branches);
    }
    ggml_tensor * logits = encdec_head(ctx, dec, x, &out.out_before_head);
    name_tensor(out.out_before_head, "dec.out_before_head");
    out.logits_raw = name_tensor(logits, "dec.logits_raw");
    // The view skips n − 1 rows: for n = 5 it starts 4 × nb[1] bytes in. With n = 1 there is no
    // view, and logits is the same tensor as logits_raw. log_softmax has no effect in this branch.
    if (options.last_row_only) {
        // The arg-max is taken on the raw logits: a log-softmax would not move it.
        if (n > 1) logits = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * static_cast<size_t>(n - 1));
        out.logits = name_tensor(logits, "dec.logits");
        out.argmax = name_tensor(ggml_argmax(ctx, logits), "dec.argmax");
        // The output flag keeps the allocator from reusing this memory for another tensor before
        // the result is read.
        ggml_set_output(out.argmax);
        ggml_build_forward_expand(graph, out.argmax);
    } else {
        if (options.log_softmax) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
        out.logits = name_tensor(logits, "dec.logits");
        ggml_set_output(out.logits);
        ggml_build_forward_expand(graph, out.logits);
    }
    // Set last, so each early return above leaves it null, which is the caller's sign of failure.
    out.graph = graph;
    return out;
}

}  // namespace sornak
