// Rotary position encoding in the NeoX layout: dimension i of a head turns with dimension
// i + n_dims / 2 by the angle position × theta^(−2i / n_dims).
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// x (head width, heads, T, B) rotated over its first `n_dims` dimensions by the I32 positions (T);
// frequency scale 1 and no context extension (extrapolation factor 0, attention factor 1, β_fast
// 32, β_slow 1). `n_ctx_orig` is the context length the model was trained on.
ggml_tensor * rope_neox(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int n_dims, int n_ctx_orig,
                        float theta);

// The same over hidden states x (D, T, B) with D = n_heads × head width, each head turned over its
// whole width; returns a contiguous (D, T, B) tensor.
ggml_tensor * rope_neox_hidden(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int64_t n_heads,
                               float theta);

}  // namespace sornak
