// The tiled layout of Q4_K matrices (tiled_matrix.h) for the int8 product. 16 output rows are
// interleaved four columns at a time, so one load of weights serves four activation rows, and the
// 4-bit values pair with int8
// activations in maddubs without saturation (15 × 127 × 2 < 32767, and eight such pairs still fit
// in 16 bits), which leaves one widening multiply (by the sub-block scale) per 32 columns.
//
// Layout: for each block of 16 rows, the 256-column super-blocks in order, each kChunkBytes:
//   [0, 2048)     the 4-bit values: for sub-block j (32 columns) and step u (0..3), two 32-byte
//                 vectors (rows 0-7, rows 8-15), each row's four bytes holding columns 32j+4u+kk
//                 in the low nibble and 32j+4u+kk+16 in the high one
//   [2048, 2176)  the 6-bit scales, sub-block-major: [j][row]
//   [2176, 2304)  the 6-bit mins for pairs of sub-blocks: [p][half][row of 8][2], for j = 2p, 2p+1
//   [2304, 2336)  the rows' super-block scales d (F16)
//   [2336, 2368)  the rows' super-block scales of the mins, dmin (F16)
// A row's value at column c of super-block s is d·scale_j·q − dmin·min_j, as Q4_K defines it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr int64_t kSuperBlock = 256;   // Q4_K's super-block of columns
inline constexpr size_t kChunkBytes = 2368;   // one super-block of 16 rows, as laid out above
inline constexpr size_t kChunkScales = 2048;  // offsets inside a chunk
inline constexpr size_t kChunkMins = 2176;
inline constexpr size_t kChunkD = 2304;
inline constexpr size_t kChunkDmin = 2336;

// Rearranges the 16-row blocks [block0, block1) of a Q4_K matrix of `k` columns (`src`, ggml's
// row-major Q4_K bytes) into `dst` (the whole tiled matrix).
void q4k_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst);

}  // namespace sornak
