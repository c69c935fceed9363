// The tiled products on AMX-BF16 (cpu_runs_amx_bf16_kernels), for batches of rows: the activation
// rows rounded to BF16 once per product and laid out as the tiles load them; each pair of 16-row
// blocks of a tiled matrix (any format) turned into BF16 on the thread that multiplies it, then
// multiplied by every group of 32 activation rows, the sums accumulated in the tiles over all
// columns. The int8 tiles cannot accumulate past one weight scale (32 columns), and moving their
// sums out that often costs more than their multiplies; BF16 keeps every scale in the values.
//
// Both operands are rounded to BF16 (8 bits of precision, nearest even): a smaller error than the
// int8 rows' (whose step is a 254th of each 256 columns' largest value), on the weights as much as
// on the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/tiled_matrix.h"

namespace sornak {

inline constexpr int kBf16GroupRows = 32;  // activation rows per call: two tiles of 16
inline constexpr int64_t kBf16Step = 32;   // columns per tile multiply

// Columns k padded to whole steps.
inline int64_t bf16_columns(int64_t k) { return (k + kBf16Step - 1) / kBf16Step * kBf16Step; }

// Bytes of `rows` activation rows of `k` columns in the tile layout: groups of 16 rows, each step
// of 32 columns a 16 × 64-byte tile, the rows padded with zeros to whole groups of kBf16GroupRows.
size_t bf16_panel_bytes(int64_t k, int64_t rows);
// Bytes of one group of kBf16GroupRows rows in that layout.
inline size_t bf16_group_bytes(int64_t k) { return static_cast<size_t>(bf16_columns(k)) * kBf16GroupRows * 2; }

// Rounds rows [r0, r1) of the `rows` rows of x (k floats each, x_stride floats apart) into the
// panel `out`; rows from `rows` on (up to r1, in the padding) become zero.
void bf16_pack_rows(const float * x, int64_t x_stride, int64_t k, int64_t rows, int64_t r0, int64_t r1, uint8_t * out);

// Bytes of the BF16 form of two blocks of 16 weight rows.
inline size_t bf16_weight_bytes(int64_t k) { return static_cast<size_t>(bf16_columns(k)) * 2 * kTileRows * 2; }

// Turns block `tile_row` (tiled, `format`) and, with `pair`, the block after it (`block_bytes`
// on) into BF16 in the layout the tiles load: each block's columns in pairs, 16 rows × the two
// values, 64 bytes per pair; the padding columns zero.
void bf16_weights(TiledFormat format, const uint8_t * tile_row, size_t block_bytes, int64_t k, bool pair,
                  uint8_t * out);

// Shapes the tiles on the calling thread, before its products; releases them after.
void bf16_begin();
void bf16_end();

// The product of BF16 weights `w` (bf16_weights: 16 rows, or 32 with `pair`) and one group of the
// panel (`group`, `rows` of its kBf16GroupRows valid): dst[r · dst_stride + i] for the weight rows i.
void bf16_group_product(const uint8_t * w, bool pair, int64_t k, const uint8_t * group, int rows, float * dst,
                        int64_t dst_stride);

}  // namespace sornak
