/*
 * Builds the graph nodes that fold groups of encoder frames into wider columns and project them.
 */
#include "speech_llm/frame_projector.h"

#include "graph/helpers.h"

namespace sornak::speech_llm {

ggml_tensor * project_stacked_frames(ggml_context * ctx, ggml_tensor * x, int64_t stack, ggml_tensor * linear_1,
                                     ggml_tensor * linear_2) {
    const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2];
    const int64_t n = stack > 0 ? t / stack : 0;
    if (n < 1) return nullptr;
    // Reshape needs contiguous data, hence the copy: 10 frames with a stack of 4 keep 8, giving 2
    // columns of 4 × d values.
    if (n * stack != t) x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, n * stack, b, x->nb[1], x->nb[2], 0));
    x = ggml_reshape_3d(ctx, x, d * stack, n, b);
    if (b == 1) x = ggml_reshape_2d(ctx, x, d * stack, n);
    x = ggml_gelu_erf(ctx, linear(ctx, linear_1, nullptr, x));
    return linear(ctx, linear_2, nullptr, x);
}

}  // namespace sornak::speech_llm
