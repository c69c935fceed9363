// The product of a tiled matrix (tiled_matrix.h) with a batch of F32 rows, plus an optional bias,
// as graph operations run by the CPU back end's threads over (16 output rows × a few input rows)
// tiles. A Q4_K, Q6_K or Q8_0 matrix first has the rows quantised to int8 once per call, and its
// threads then take the work piece by piece as each is free, so that one slowed thread does not
// hold up the rest.
#pragma once

#include <ggml.h>

namespace sornak {

// w (tiled, of a (K, N) matrix) times x (K, M, ...) -> (N, M, ...), + b (N) when given, as
// ggml_mul_mat and ggml_add give it for the stored matrix; with a residual (N, M, ...):
// residual + scale · (w·x + b) in the same pass (the conformer's half-step feed-forward has ½).
// x is made contiguous F32 first when it is not; a bias or residual that is not contiguous F32 is
// added by ggml.
ggml_tensor * tiled_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b = nullptr,
                            ggml_tensor * residual = nullptr, float scale = 1.0f);

}  // namespace sornak
