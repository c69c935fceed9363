/*
 * Assembles recurring pieces of an encoder graph from ggml nodes and sizes the graph that will
 * hold them. The weight's format steers the linear pieces: a tiled weight goes to tiled_product
 * together with its bias, a plain one to ggml_mul_mat and a separate add. Once the nodes exist,
 * new_graph_for counts what the outputs reach, makes a graph of that size and expands them into
 * it.
 */
#include "graph/helpers.h"

#include <algorithm>
#include <unordered_set>

#include "core/switches.h"
#include "debug/dump.h"
#include "kernels/threaded_activations.h"
#include "kernels/tiled_matrix.h"
#include "kernels/tiled_product.h"

namespace sornak {

namespace {
constexpr float kLayerNormEps = 1e-5f;
}

// Walks back from the outputs through sources and view parents with an explicit stack, so a deep
// graph cannot exhaust the call stack. A tensor enters `seen` before it is pushed, so shared ones
// are visited once: outputs {y, y} with y = a · b count 3.
size_t graph_tensor_count(std::initializer_list<ggml_tensor *> outputs) {
    std::unordered_set<const ggml_tensor *> seen;
    std::vector<const ggml_tensor *> pending;
    for (const ggml_tensor * t : outputs)
        if (t && seen.insert(t).second) pending.push_back(t);
    while (!pending.empty()) {
        const ggml_tensor * t = pending.back();
        pending.pop_back();
        for (const ggml_tensor * src : t->src)
            if (src && seen.insert(src).second) pending.push_back(src);
        if (t->view_src && seen.insert(t->view_src).second) pending.push_back(t->view_src);
    }
    return seen.size();
}

ggml_cgraph * new_graph_for(ggml_context * ctx, std::initializer_list<ggml_tensor *> outputs) {
    const size_t count = graph_tensor_count(outputs);
    // Nodes and leaves share one count, so the size also bounds their sum (what a scheduler of
    // this size hashes).
    const size_t size = std::max<size_t>(count, GGML_DEFAULT_GRAPH_SIZE / 64);
    // Tested before the graph is created, so that a lack of room comes back as null instead of
    // failing inside ggml.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(size, false)) return nullptr;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, size, false);
    for (ggml_tensor * t : outputs)
        if (t) ggml_build_forward_expand(graph, t);
    return graph;
}

ggml_tensor * name_tensor(ggml_tensor * t, const char * name) {
    if (t && name) ggml_set_name(t, name);
    return t;
}

ggml_tensor * new_input(ggml_context * ctx, ggml_type type, const char * name, int64_t ne0, int64_t ne1, int64_t ne2,
                        int64_t ne3) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    if (name) ggml_set_name(t, name);
    ggml_set_input(t);
    dump_mark_output(t);  // a dump of it after the run reads what was passed in
    return t;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    if (tiled_format(w) != TiledFormat::kNone) return tiled_product(ctx, w, x, b);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * mul_mat_f32_acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

ggml_tensor * linear_f32_acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    if (tiled_format(w) != TiledFormat::kNone) return tiled_product(ctx, w, x, b);
    ggml_tensor * y = mul_mat_f32_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// ne[0] is read as the input width for a plain weight only; a tiled one has to be asked through
// tiled_k.
int64_t linear_inputs(const ggml_tensor * w) { return tiled_format(w) != TiledFormat::kNone ? tiled_k(w) : w->ne[0]; }

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    return layer_norm_eps(ctx, x, weight, bias, kLayerNormEps);
}

ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias, float eps) {
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
    return bias ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor * ff_half_step(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2, bool one_pass_norm) {
    ggml_tensor * n = one_pass_norm ? threaded_layer_norm(ctx, x, norm_w, norm_b) : layer_norm(ctx, x, norm_w, norm_b);
    ggml_tensor * h = linear(ctx, w1, b1, n);
    // A tiled second weight hands its bias, the residual x and the factor 0.5 to tiled_product,
    // which replaces the separate scale and add nodes of the plain path.
    if (tiled_format(w2) != TiledFormat::kNone) return tiled_product(ctx, w2, ggml_silu(ctx, h), b2, x, 0.5f);
    h = linear(ctx, w2, b2, ggml_silu(ctx, h));
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor * concat_tree(ggml_context * ctx, std::vector<ggml_tensor *> parts, int dim) {
    while (parts.size() > 1) {
        std::vector<ggml_tensor *> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], dim));
        // An odd last part moves up unjoined and stays last, which keeps the order: five parts
        // become (01)(23)4, then (0123)4, then 01234. A single part is returned as it is, with no
        // node added.
        if (parts.size() % 2) next.push_back(parts.back());
        parts.swap(next);
    }
    return parts.front();
}

ggml_tensor * scale_shift(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    const int64_t c = ggml_nelements(scale);
    // The shape (1, C, 1, 1) lines the C values up with ne1 of x and lets ggml_mul repeat them
    // over the other dimensions.
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, ggml_nelements(shift), 1, 1));
}

bool env_switch(const char * force_var, const char * disable_var, bool fallback) {
    // The force variable wins when both are set; the disable variable matters only if the fallback
    // is on.
    if (env_truthy(force_var)) return true;
    return fallback && !env_truthy(disable_var);
}

}  // namespace sornak
