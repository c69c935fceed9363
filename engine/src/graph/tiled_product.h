// The product of a tiled matrix (tiled_matrix.h) with a batch of F32 rows, plus an optional bias,
// as graph operations run by the CPU back end's threads, each over its share of (16 output rows ×
// a few input rows) tiles. A Q4_K, Q6_K or Q8_0 matrix first has the rows quantised to int8 once
// per call; on the AMX-BF16 path a batch of rows is rounded to BF16 instead, for every format.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// Batches of at least this many rows take the BF16 products on the AMX-BF16 path; fewer take the
// int8 (or F16) kernels of the 512-bit path.
inline constexpr int64_t kBf16MinRows = 32;

// Whether a product of `rows` rows takes the BF16 products: it computes with both operands rounded
// to BF16 rather than with int8 rows (or F32 rows for an F16 matrix).
bool bf16_products(int64_t rows);

// w (tiled, of a (K, N) matrix) times x (K, M, ...) -> (N, M, ...), + b (N) when given, as
// ggml_mul_mat and ggml_add give it for the stored matrix; with a residual (N, M, ...):
// residual + scale · (w·x + b) in the same pass (the conformer's half-step feed-forward has ½).
// x is made contiguous F32 first when it is not; a bias or residual that is not contiguous F32 is
// added by ggml.
ggml_tensor * tiled_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b = nullptr,
                            ggml_tensor * residual = nullptr, float scale = 1.0f);

}  // namespace sornak
