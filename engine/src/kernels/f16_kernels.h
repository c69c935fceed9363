// The tiled F16 product's kernels, for CPUs with AVX2, FMA and F16C (cpu_runs_avx2_kernels), and
// with AVX-512.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/tile_finish.h"

namespace sornak {

enum class Int8Path;

inline constexpr int kF16TileActivations = 6;         // activation rows that share each load of weights
inline constexpr int kF16Avx512TileActivations = 12;  // on AVX-512
inline constexpr int kF16Avx512PairActivations = 12;  // on AVX-512 over two blocks

// One block of 16 output rows (`tile_row`, tiled F16) for `rows` (1 to the kernel's rows) F32
// activation rows of `k` values starting at `x`, `x_stride` bytes apart: dst[r · dst_stride + i]
// for the block's 16 rows i, finished as `finish` says. Sums in F32, column by column, the same on
// either kernel.
using F16TileProduct = void (*)(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows,
                                float * dst, int64_t dst_stride, const TileFinish & finish);
void f16_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows, float * dst,
                      int64_t dst_stride, const TileFinish & finish);
void f16_tile_product_avx512(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows,
                             float * dst, int64_t dst_stride, const TileFinish & finish);
// Two blocks, the second `tile_stride` bytes after the first, into dst's 32 columns: the same sums
// as two calls of the one-block kernel.
using F16PairProduct = void (*)(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * x,
                                size_t x_stride, int rows, float * dst, int64_t dst_stride, const TileFinish & finish);
void f16_pair_product_avx512(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * x,
                             size_t x_stride, int rows, float * dst, int64_t dst_stride, const TileFinish & finish);

struct F16TileKernel {
    F16TileProduct product;
    int rows;
    F16PairProduct pair = nullptr;  // where the instruction set has them
    int pair_rows = 0;
};
// The kernel of the int8 path's instruction set: the 512-bit one on the AVX-512 VNNI and AMX paths.
F16TileKernel f16_tile_kernel(Int8Path path);

}  // namespace sornak
