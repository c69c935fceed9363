/*
 * Adds the nodes that store projected keys and values in the cache tensors, and creates the inputs
 * of the batched step. A layer's slab holds its sequences one after another, and each write finds
 * its place from the layer, the sequence and the row. Copies are expanded into the graph at once
 * because later reads view the cache tensor itself: no graph edge ties them to the copy, so the
 * order of expansion has to put writes first.
 */
#include "graph/encdec_cache_writes.h"

#include <tuple>
#include <utility>

#include "graph/helpers.h"

namespace sornak {

void encdec_write_cross(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer,
                        ggml_tensor * x, ggml_tensor * k_w, ggml_tensor * k_b, ggml_tensor * v_w, ggml_tensor * v_b) {
    const int64_t d = x->ne[0], rows = ggml_nelements(x) / d;
    // Values per layer over all sequences: with batch 2 and 1500 cross rows, layer 3 starts at row
    // 9000. The rows are written back to back, but batched readers step cross_rows per sequence,
    // so with several sequences each has to bring exactly that many.
    const int64_t slab = int64_t{cache.batch} * cache.cross_rows * d;
    ggml_tensor * flat = ggml_reshape_2d(ctx, x, d, rows);
    for (auto [weight, bias, all] : {std::tuple{k_w, k_b, cache.k_cross}, std::tuple{v_w, v_b, cache.v_cross}}) {
        const size_t offset = ggml_element_size(all) * static_cast<size_t>(int64_t{layer} * slab);
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx, linear(ctx, weight, bias, flat), ggml_view_1d(ctx, all, d * rows, offset)));
    }
}

void encdec_write_self(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer, int first,
                       ggml_tensor * k, ggml_tensor * v) {
    const int64_t d = k->ne[0], n = ggml_nelements(k) / d;
    for (auto [y, all] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
        // With batch 2 and n_ctx 448, layer 1 and first 5 give row 901. first + n has to stay
        // within n_ctx, since the rows after it belong to the next sequence or layer.
        const size_t at =
            ggml_element_size(all) * static_cast<size_t>((int64_t{layer} * cache.batch * cache.n_ctx + first) * d);
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, ggml_reshape_2d(ctx, y, d, n), ggml_view_1d(ctx, all, d * n, at)));
    }
}

void encdec_write_self_rows(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer,
                            ggml_tensor * k, ggml_tensor * v, ggml_tensor * index) {
    const int64_t d = k->ne[0], b = cache.batch;
    for (auto [y, all] : {std::pair{k, cache.k_self}, std::pair{v, cache.v_self}}) {
        const size_t es = ggml_element_size(all);
        const size_t offset = es * static_cast<size_t>(int64_t{layer} * b * cache.n_ctx * d);
        ggml_tensor * rows = ggml_view_3d(ctx, all, d, cache.n_ctx, b, es * static_cast<size_t>(d),
                                          es * static_cast<size_t>(d * cache.n_ctx), offset);
        // The row is read from `index` when the graph runs, not fixed in a view offset. The
        // reshape needs k and v to hold exactly one row per cached sequence.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, y, d, 1, b), index));
    }
}

// Each sequence has its own position, cache row and masks, so sequences of different lengths can
// share one step. The 1s in the mask shapes stand for the single query and for all heads.
EncDecBatchedStepInputs encdec_batched_step_inputs(ggml_context * ctx, int window, int t_max, int batch) {
    EncDecBatchedStepInputs in;
    in.token_ids = new_input(ctx, GGML_TYPE_I32, "step.token_ids", batch);
    in.pos_ids = new_input(ctx, GGML_TYPE_I32, "step.pos_ids", batch);
    in.kv_idx = new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, batch);
    in.self_mask = new_input(ctx, GGML_TYPE_F16, "step.self_mask", window, 1, 1, batch);
    in.cross_mask = new_input(ctx, GGML_TYPE_F16, "step.cross_mask", t_max, 1, 1, batch);
    // Uploaded once for every step the graph serves: kept out of the allocator's reuse.
    ggml_set_output(in.cross_mask);
    return in;
}

}  // namespace sornak
