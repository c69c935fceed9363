/*
 * Builds NeoX rotary nodes: rope_neox_hidden splits the hidden width into heads, turns them
 * through rope_neox and folds them back to the input's shape.
 */
#include "graph/rotary.h"

namespace sornak {

ggml_tensor * rope_neox(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int n_dims, int n_ctx_orig,
                        float theta) {
    return ggml_rope_ext(ctx, x, positions, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, n_ctx_orig, theta, 1.0f, 0.0f, 1.0f,
                         32.0f, 1.0f);
}

ggml_tensor * rope_neox_hidden(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int64_t n_heads,
                               float theta) {
    // d must be a multiple of n_heads, or the reshape's element count no longer matches: d = 512
    // with 8 heads gives dh = 64.
    const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2], dh = d / n_heads;
    ggml_tensor * heads = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), dh, n_heads, t, b);
    // Without context extension the trained context length takes no part.
    ggml_tensor * turned = rope_neox(ctx, heads, positions, static_cast<int>(dh), 0, theta);
    return ggml_cont(ctx, ggml_reshape_3d(ctx, turned, d, t, b));
}

}  // namespace sornak
