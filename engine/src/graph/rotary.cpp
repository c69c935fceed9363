#include "graph/rotary.h"

namespace sornak {

ggml_tensor * rope_neox(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int n_dims, int n_ctx_orig,
                        float theta) {
    return ggml_rope_ext(ctx, x, positions, nullptr, n_dims, GGML_ROPE_TYPE_NEOX, n_ctx_orig, theta, 1.0f, 0.0f, 1.0f,
                         32.0f, 1.0f);
}

}  // namespace sornak
