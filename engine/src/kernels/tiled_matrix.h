// Weight matrices rearranged once, at load, into blocks of 16 output rows for the CPU products of
// our own (tiled_product.h): ggml multiplies a stored matrix by a batch of rows one output at a
// time, loading the weights afresh for every row; a tile's weights are loaded once for several rows.
//
// A tiled matrix is an I8 tensor of (tiled_row_bytes(format, K), N / 16) whose parameters record
// its format and the original (K, N); it is only ever multiplied through linear() or
// tiled_product(). Formats:
// - Q4_K (q4k_tiles.h), Q6_K (q6k_tiles.h) and Q8_0 (q8_0_tiles.h): the values with their scales,
//   for an int8 product;
// - F16: for each column k, the 16 rows' values (F16), for an F32 product.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace sornak {

enum class TiledFormat : int32_t { kNone = 0, kQ4K = 1, kQ6K = 2, kF16 = 3, kQ8_0 = 4 };

inline constexpr int64_t kTileRows = 16;  // output rows interleaved together

// The format a stored matrix can be tiled in, kNone when it cannot: a Q4_K, Q6_K or Q8_0 matrix (K, N)
// whose rows are whole 256-column super-blocks, or an F16 matrix (K, N) or (1, K, N); N a multiple
// of 16; in CPU memory.
TiledFormat tiling_for(const ggml_tensor * w);

// The columns K of a matrix tiling_for accepts.
int64_t matrix_columns(const ggml_tensor * w);

// Bytes of one block of 16 rows of `k` columns.
size_t tiled_row_bytes(TiledFormat format, int64_t k);

// Rearranges the 16-row blocks [block0, block1) of a stored matrix of `k` columns (ggml's row-major
// bytes of its type) into `dst` (the whole tiled matrix).
void tile_rows(TiledFormat format, const void * src, int64_t k, int64_t block0, int64_t block1, void * dst);

// The walk of the K-quant tilings: for every 16-row block in [block0, block1) and 256-column
// super-block s, tile(the source block of row r, r, the chunk) for its 16 rows r. A row's source
// blocks (`source_bytes` each) follow each other, as do the chunks (`chunk_bytes`) of a tiled row.
void tile_super_blocks(const void * src, int64_t k, int64_t block0, int64_t block1, void * dst, size_t source_bytes,
                       size_t chunk_bytes, void (*tile)(const uint8_t * source, int row, uint8_t * chunk));

void mark_tiled(ggml_tensor * t, TiledFormat format, int64_t k, int64_t n);
TiledFormat tiled_format(const ggml_tensor * t);  // kNone for any tensor not marked
int64_t tiled_k(const ggml_tensor * t);
int64_t tiled_n(const ggml_tensor * t);

}  // namespace sornak
