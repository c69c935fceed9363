// The tiled F16 product's kernel, for CPUs with AVX2, FMA and F16C (cpu_runs_avx2_kernels).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr int kF16TileActivations = 6;  // activation rows that share each load of weights

// One block of 16 output rows (`tile_row`, tiled F16) for `rows` (1 to kF16TileActivations) F32
// activation rows of `k` values starting at `x`, `x_stride` bytes apart: dst[r · dst_stride + i]
// for the block's 16 rows i. Sums in F32, column by column.
void f16_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows, float * dst,
                      int64_t dst_stride);

}  // namespace sornak
