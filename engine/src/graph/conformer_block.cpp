// One conformer block: half-step feed-forward, self-attention, convolution module, half-step
// feed-forward, output norm; with the caches of cache-aware streaming.
#include "graph/conformer.h"
#include "graph/helpers.h"
#include "kernels/threaded_activations.h"

namespace sornak::conformer {

namespace {

// Describes one block as graph nodes without computing anything. A running state h passes through
// the sub-layers in order; attention and convolution each read a normalised copy of h and add
// their result back to it. With streaming caches, attention also sees earlier frames, and the
// cache updates are hooked into opt.cache_graph as side writes. An optional tap receives the state
// after each stage.
void emit(const BlockTap * tap, const char * stage, ggml_tensor * t) {
    if (tap && tap->callback) tap->callback(tap->user_data, stage, t);
}

// concat(cache, fresh) along time, in the fresh frames' type; the last n_cache frames of it go to
// `target` (when there is one and a graph to expand the write into).
ggml_tensor * append_to_cache(ggml_context * ctx, ggml_tensor * cache, ggml_tensor * fresh, ggml_tensor * target,
                              ggml_cgraph * graph) {
    const int64_t n_cache = cache->ne[1];
    // ggml_concat needs both inputs in one type; the copy into target converts back if its type
    // differs.
    if (cache->type != fresh->type) cache = ggml_cast(ctx, cache, fresh->type);
    ggml_tensor * all = ggml_concat(ctx, cache, fresh, 1);
    if (target && graph) {
        // The window slides at constant length: 70 cached and 8 fresh frames join to 78, and the
        // view starts at frame 8 to keep the last 70.
        ggml_tensor * last = ggml_view_3d(ctx, all, all->ne[0], n_cache, all->ne[2], all->nb[1], all->nb[2],
                                          (all->ne[1] - n_cache) * all->nb[1]);
        // The returned tensor does not depend on this copy, so without the explicit expand the
        // write would never run.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, last, target));
    }
    return all;
}

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                   const ConformerAttnOptions & opt) {
    return opt.conv_paths.cpu_primary ? threaded_layer_norm(ctx, x, weight, bias) : layer_norm(ctx, x, weight, bias);
}

}  // namespace

ggml_tensor * block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_table, const ConformerBlockWeights & w,
                    const ConformerAttnOptions & opt, const BlockTap * tap) {
    ggml_tensor * h = ff_half_step(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_linear1_w, w.ff1_linear1_b,
                                   w.ff1_linear2_w, w.ff1_linear2_b, opt.conv_paths.cpu_primary);
    emit(tap, "after_ff1", h);

    ggml_tensor * a = norm(ctx, h, w.norm_attn_w, w.norm_attn_b, opt);
    ggml_tensor * kv_in = a;
    ggml_tensor * q_in = nullptr;
    ggml_tensor * keys = nullptr;
    ggml_tensor * values = nullptr;
    if (opt.attn_cache) {
        q_in = a;
        // Here only fresh frames are projected, and attn_cache merely switches caching on: it is
        // neither read nor updated.
        if (opt.k_cache && opt.v_cache) {
            // Both outputs or neither, so keys and values cannot advance separately.
            const bool write = opt.k_cache_out && opt.v_cache_out;
            keys = append_to_cache(ctx, opt.k_cache, linear(ctx, w.linear_k_w, w.linear_k_b, a),
                                   write ? opt.k_cache_out : nullptr, opt.cache_graph);
            values = append_to_cache(ctx, opt.v_cache, linear(ctx, w.linear_v_w, w.linear_v_b, a),
                                     write ? opt.v_cache_out : nullptr, opt.cache_graph);
        } else {
            // The cache holds frames already normalised, so they are not normalised again.
            kv_in = append_to_cache(ctx, opt.attn_cache, a, opt.attn_cache_out, opt.cache_graph);
        }
    }
    ggml_tensor * att = rel_pos_mhsa(ctx, kv_in, pos_table, w, opt, q_in, keys, values);
    // Passed on to the caller, who must check for null.
    if (!att) return nullptr;
    h = ggml_add(ctx, h, att);
    emit(tap, "after_attn", h);

    h = ggml_add(ctx, h, conv_module(ctx, norm(ctx, h, w.norm_conv_w, w.norm_conv_b, opt), w, opt));
    emit(tap, "after_conv", h);

    h = ff_half_step(ctx, h, w.norm_ff2_w, w.norm_ff2_b, w.ff2_linear1_w, w.ff2_linear1_b, w.ff2_linear2_w,
                     w.ff2_linear2_b, opt.conv_paths.cpu_primary);
    emit(tap, "after_ff2", h);

    ggml_tensor * y = norm(ctx, h, w.norm_out_w, w.norm_out_b, opt);
    emit(tap, "out", y);
    return y;
}

}  // namespace sornak::conformer

namespace sornak {

// Returns addresses of the fields, so a caller can swap tensors in place; they are valid only
// while w lives.
std::vector<ggml_tensor **> product_weight_slots(ConformerBlockWeights & w) {
    return {&w.ff1_linear1_w, &w.ff1_linear2_w, &w.linear_q_w,    &w.linear_k_w,   &w.linear_v_w,  &w.linear_out_w,
            &w.linear_pos_w,  &w.ff2_linear1_w, &w.ff2_linear2_w, &w.pointwise1_w, &w.pointwise2_w};
}

}  // namespace sornak
