// Q4_K weights rearranged once, at load, for a register-tiled int8 product on the CPU.
//
// ggml multiplies a Q4_K matrix by a batch of rows one output at a time: every dot product loads
// its weights and activations afresh. Here 16 output rows are interleaved four columns at a time,
// so one load of weights serves four activation rows, and the 4-bit values pair with int8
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

#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace sornak {

inline constexpr int64_t kTileRows = 16;      // output rows interleaved together
inline constexpr int64_t kSuperBlock = 256;   // Q4_K's super-block of columns
inline constexpr size_t kChunkBytes = 2368;   // one super-block of 16 rows, as laid out above
inline constexpr size_t kChunkValues = 2048;  // offsets inside a chunk
inline constexpr size_t kChunkScales = 2048;
inline constexpr size_t kChunkMins = 2176;
inline constexpr size_t kChunkD = 2304;
inline constexpr size_t kChunkDmin = 2336;

// Bytes of one block of 16 rows of `k` columns.
inline size_t q4k_tile_row_bytes(int64_t k) { return static_cast<size_t>(k / kSuperBlock) * kChunkBytes; }

// True when the CPU runs the tiled product (AVX2 with FMA and F16C).
bool q4k_tiles_supported();

// True for a 2-D Q4_K matrix whose rows are whole super-blocks and whose row count is a multiple
// of 16, held in CPU memory.
bool q4k_tileable(const ggml_tensor * w);

// Rearranges the 16-row blocks [block0, block1) of a Q4_K matrix of `k` columns (`src`, ggml's
// row-major Q4_K bytes) into `dst` (the whole tiled matrix).
void q4k_tile_rows(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst);

// A tiled matrix is an I8 tensor of (q4k_tile_row_bytes(k), n / 16) whose parameters record the
// original shape; these mark and read it.
void q4k_mark_tiled(ggml_tensor * t, int64_t k, int64_t n);
bool q4k_is_tiled(const ggml_tensor * t);
int64_t q4k_tiled_k(const ggml_tensor * t);
int64_t q4k_tiled_n(const ggml_tensor * t);

}  // namespace sornak
