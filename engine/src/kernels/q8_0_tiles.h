// The tiled layout of Q8_0 matrices (tiled_matrix.h) for the int8 product. Q8_0's values are whole
// bytes already; the tiling only interleaves 16 rows four columns at a time, as the 512-bit dot
// products and AMX's second operand take them, and stores each value plus 128 so that it is the
// unsigned operand of those products: the offset comes back out through the activation rows' sums
// of 32 columns.
//
// Layout: for each block of 16 rows, the 256-column super-blocks in order, each kQ8ChunkBytes:
//   [0, 4096)     the values q + 128: for each step of four columns (64 per super-block), 64 bytes,
//                 each row's four bytes holding the four columns, rows in order
//   [4096, 4352)  the scales d (F16) of the eight 32-column blocks, block-major: [j][row]
// A row's value at column c is d_j·q, as Q8_0 defines it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr size_t kQ8ChunkBytes = 4352;  // one super-block of 16 rows, as laid out above
inline constexpr size_t kQ8ChunkScales = 4096;

// Rearranges the 16-row blocks [block0, block1) of a Q8_0 matrix of `k` columns (k a multiple of
// 256; `src`, ggml's row-major Q8_0 bytes) into `dst` (the whole tiled matrix).
void q8_0_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst);

}  // namespace sornak
