/*
 * Builds the fixed decoder graphs: one fills the cache's cross keys and values from an encoder
 * output, the other decodes one token per sequence and returns its arg-max. The cross graph has to
 * be computed before the steps, which read those rows. The position, cache row and mask of a step
 * are graph inputs, so one graph serves successive steps without being rebuilt. Each builder sets
 * `graph` last, so a null there marks a failure.
 */
#include "graph/encdec_step_graphs.h"

#include "core/log.h"
#include "graph/helpers.h"

namespace sornak {
namespace {

// Node capacities of the graphs. ggml aborts when a graph outgrows its capacity, so more layers or
// more operations per layer may call for larger numbers.
constexpr int kCrossNodes = 4096;
constexpr int kStepNodes = 8192;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

}  // namespace

EncDecCrossKvGraph encdec_cross_kv_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                         int T_enc, const char * owner) {
    EncDecCrossKvGraph out;
    if (!ctx || T_enc <= 0) {
        log_message(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", owner, static_cast<void *>(ctx), T_enc);
        return out;
    }
    ggml_tensor * x = new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", dec.d, T_enc);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "%s cross_kv: ggml_new_graph_custom failed", owner);
        return out;
    }
    // The graph has no result tensor to return: it is passed in here, and what a run leaves behind
    // is in the cache.
    encdec_write_cross_kv(ctx, graph, dec, cache, x);
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

EncDecCrossKvGraph encdec_cross_kv_graph_batched(ggml_context * ctx, const EncDecDecoder & dec,
                                                 const EncDecKvCache & cache, int T_max, int batch) {
    EncDecCrossKvGraph out;
    if (!ctx || T_max <= 0 || batch <= 0) return out;
    ggml_tensor * x = new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", dec.d, T_max, batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
    if (!graph) return out;
    // The sequences are laid end to end as one run of frames. With T_max = 100 and batch = 4 the
    // input becomes d × 400, and frame 7 of sequence 2 is row 207, the order of the cache's cross
    // slabs. The caller still gets the three-dimensional input to fill.
    encdec_write_cross_kv(ctx, graph, dec, cache, ggml_reshape_2d(ctx, x, dec.d, int64_t{T_max} * batch));
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

EncDecStepGraph encdec_step_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                  int window, int T_enc, bool flash, const char * owner) {
    EncDecStepGraph out;
    if (!ctx || window <= 0 || T_enc <= 0) {
        log_message(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", owner, window, T_enc);
        return out;
    }
    // The step attends over the first `window` self rows of the cache, so a window of 512 on a
    // cache of 448 positions would reach past the sequence's own rows.
    if (window > cache.n_ctx) {
        log_message(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", owner, window, cache.n_ctx);
        return out;
    }
    out.token_id = new_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = new_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    // The row to write is an input rather than a constant offset, and the mask says which rows of
    // the window count; both change between steps while the graph's shape stays the same.
    out.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = new_input(ctx, GGML_TYPE_F16, "step.mask", window, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (!graph) {
        log_message(kLogError, "%s step: ggml_new_graph_custom failed", owner);
        return out;
    }
    ggml_tensor * x = encdec_embed(ctx, dec, out.token_id, out.pos_id);
    for (int l = 0; l < dec.n_layers(); ++l)
        x = encdec_layer_step(ctx, graph, dec, cache, x, l, out.kv_idx, window, out.mask, T_enc, flash);
    out.argmax = name_tensor(ggml_argmax(ctx, encdec_head(ctx, dec, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.window = window;
    out.graph = graph;
    return out;
}

EncDecBatchedStepGraph encdec_step_graph_batched(ggml_context * ctx, const EncDecDecoder & dec,
                                                 const EncDecKvCache & cache, int window, int T_max, int batch,
                                                 bool flash, const char * owner) {
    EncDecBatchedStepGraph out;
    if (!ctx || window <= 0 || T_max <= 0 || batch <= 0) return out;
    // The batched layer step takes no flash argument, so a request for the other path is refused
    // instead of being ignored.
    if (!flash) {
        log_message(kLogError, "%s step(batched): requires flash path", owner);
        return out;
    }
    // Assigns the base part alone; argmax and graph stay null until they are set below.
    static_cast<EncDecBatchedStepInputs &>(out) = encdec_batched_step_inputs(ctx, window, T_max, batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (!graph) return out;
    ggml_tensor * x = encdec_embed(ctx, dec, out.token_ids, out.pos_ids);  // [d, B]
    // T_max is not passed to the layers; it goes only to the builder of the inputs, whose cross
    // mask the layers receive.
    for (int l = 0; l < dec.n_layers(); ++l)
        x = encdec_layer_step_batched(ctx, graph, dec, cache, x, l, out.kv_idx, window, out.self_mask, out.cross_mask);
    // The arg-max runs along the vocabulary, giving one token id per sequence.
    out.argmax = name_tensor(ggml_argmax(ctx, encdec_head(ctx, dec, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

}  // namespace sornak
