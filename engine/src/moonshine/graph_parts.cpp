/*
 * Works out attention head geometry once and applies its rotated size when the rotary operation is
 * added to a graph.
 */
#include "moonshine/graph_parts.h"

#include <cmath>

#include "debug/dump.h"
#include "graph/helpers.h"

namespace sornak::moonshine {

// With d_model 288, 8 heads, pad_to 8 and factor 0.9, hd is 36, padded is 40 and 32 values rotate.
Heads make_heads(int32_t d_model, int32_t n_heads, int32_t pad_to, float partial_rotary_factor) {
    Heads h;
    h.d = d_model;
    h.n = n_heads;
    h.hd = h.d / h.n;
    h.padded = pad_to > 0 ? (h.hd + pad_to - 1) / pad_to * pad_to : h.hd;
    h.rotary = static_cast<int64_t>(std::floor(static_cast<double>(h.hd) * partial_rotary_factor)) & ~int64_t{1};
    // Taken from the unpadded hd, so padding leaves the attention scores' scale unchanged.
    h.scale = 1.0f / std::sqrt(static_cast<float>(h.hd));
    return h;
}

ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const Heads & h, float theta) {
    // Less than one pair to rotate: x itself comes back and no node is added.
    if (h.rotary < 2) return x;
    return ggml_rope_ext(ctx, x, positions, nullptr, static_cast<int>(h.rotary), GGML_ROPE_TYPE_NORMAL, 0, theta, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor * tap(ggml_tensor * t, const char * name) {
    dump_mark_output(name_tensor(t, name));
    return t;
}

}  // namespace sornak::moonshine
