// The tiled layout of Q6_K matrices (tiled_matrix.h) for the int8 product. The 6-bit values are kept
// whole, one byte each (0..63), so they pair with int8 activations in maddubs without unpacking;
// two such products still fit in 16 bits (63 × 127 × 4 < 32767) before the widening multiply by
// the 16-column sub-block's scale.
//
// Layout: for each block of 16 rows, the 256-column super-blocks in order, each kQ6ChunkBytes:
//   [0, 4096)     the values: for each step of four columns (64 per super-block), two 32-byte
//                 vectors (rows 0-7, rows 8-15), each row's four bytes holding the four columns
//   [4096, 4352)  the 8-bit signed scales, sub-block-major: [j][row], j the 16-column sub-block
//   [4352, 4608)  the same scales for pairs of sub-blocks: [p][half][row of 8][2], j = 2p, 2p+1
//   [4608, 4640)  the rows' super-block scales d (F16)
// A row's value at column c of super-block s is d·scale_j·(q − 32), as Q6_K defines it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr size_t kQ6ChunkBytes = 4640;   // one super-block of 16 rows, as laid out above
inline constexpr size_t kQ6ChunkScales = 4096;  // offsets inside a chunk
inline constexpr size_t kQ6ChunkScalePairs = 4352;
inline constexpr size_t kQ6ChunkD = 4608;

// Rearranges the 16-row blocks [block0, block1) of a Q6_K matrix of `k` columns (`src`, ggml's
// row-major Q6_K bytes) into `dst` (the whole tiled matrix).
void q6k_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst);

}  // namespace sornak
