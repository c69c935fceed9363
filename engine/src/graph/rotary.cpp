#include "graph/rotary.h"

namespace sornak {

ggml_tensor * rotary_neox(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int64_t n_heads, float base) {
    const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2], dh = d / n_heads;
    ggml_tensor * heads = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), dh, n_heads, t, b);
    // No context extension: original context 0, frequency scale 1, extrapolation 0, attention
    // factor 1 (beta-fast 32 and beta-slow 1 then take no part).
    ggml_tensor * turned = ggml_rope_ext(ctx, heads, positions, nullptr, static_cast<int>(dh), GGML_ROPE_TYPE_NEOX, 0,
                                         base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    return ggml_cont(ctx, ggml_reshape_3d(ctx, turned, d, t, b));
}

}  // namespace sornak
