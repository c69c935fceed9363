// The product of a tiled Q4_K matrix (q4k_tiles.h) with a batch of F32 rows, as two graph
// operations run by the CPU back end's threads: the rows quantised to int8 once, then the tiled
// product over shares of 16 output rows by four input rows.
#pragma once

#include <ggml.h>

namespace sornak {

// w (tiled, of a (K, N) matrix) times x (K, M, ...) -> (N, M, ...), as ggml_mul_mat gives it for
// the original matrix. x is made contiguous F32 first when it is not.
ggml_tensor * q4k_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

}  // namespace sornak
