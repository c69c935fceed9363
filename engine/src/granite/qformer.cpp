/*
 * Builds ggml graph nodes for windowed cross-attention; nothing is computed until the graph runs.
 */
#include "granite/qformer.h"

#include <cmath>

#include "graph/head_attention.h"

namespace sornak::granite_family {

ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), weight), bias);
}

ggml_tensor * frame_windows(ggml_context * ctx, ggml_tensor * frames, ggml_tensor * pad, int64_t w) {
    // The reshape needs a frame count divisible by w: 32 frames with w = 15 take 13 rows of
    // padding and become 3 windows.
    ggml_tensor * x = pad ? ggml_concat(ctx, frames, pad, 1) : frames;
    return ggml_reshape_3d(ctx, x, x->ne[0], w, x->ne[1] / w);
}

ggml_tensor * qformer_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int64_t heads,
                                int64_t width) {
    // Windows stay in the last dimension, so no query attends outside its own.
    const auto split = [&](ggml_tensor * a) { return ggml_reshape_4d(ctx, a, width, heads, a->ne[1], a->ne[2]); };
    return head_attention(ctx, split(q), split(k), split(v), nullptr, 1.0f / std::sqrt(static_cast<float>(width)),
                          false);
}

}  // namespace sornak::granite_family
