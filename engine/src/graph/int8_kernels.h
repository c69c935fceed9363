// The int8 kernels of the tiled Q4_K and Q6_K products, for CPUs with AVX2, FMA and F16C
// (cpu_runs_avx2_kernels): the activations quantised once per call, then the tile products.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr int kInt8TileActivations = 4;  // activation rows that share each load of weights

// Bytes of one quantised activation row of `k` columns (k a multiple of 256): the int8 values,
// each super-block's scale (F32), each 32-column sub-block's sum of values (int16), then each
// 16-column one's; rounded up to whole 32-byte vectors.
size_t int8_activation_row_bytes(int64_t k);

// Quantises `rows` rows of `k` floats (row stride `x_stride` floats) to int8 per 256-column
// super-block, symmetric, scale max|x| / 127, rounding to nearest even.
void int8_quantize_rows(const float * x, int64_t x_stride, int64_t k, int64_t rows, uint8_t * out);

// One block of 16 output rows (`tile_row`, tiled) for `rows` (1 to kInt8TileActivations) quantised
// activation rows starting at `qx`, `qx_stride` bytes apart: dst[r · dst_stride + i] for the block's
// 16 rows i.
void q4k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                      int64_t dst_stride);
void q6k_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                      int64_t dst_stride);

}  // namespace sornak
