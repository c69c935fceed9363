// Rotary position embeddings over the heads of a hidden-state tensor, for encoders whose
// attention turns queries and keys by their frame position.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// x (D, T, B) with D = n_heads × dh: within every head, the dimension pairs (i, i + dh/2) of
// frame t turned by the angle t_pos × base^(−2i/dh), t_pos being positions[t] (I32, T values);
// the NeoX pairing over the whole head width. Returns a contiguous (D, T, B) tensor.
ggml_tensor * rotary_neox(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int64_t n_heads, float base);

}  // namespace sornak
