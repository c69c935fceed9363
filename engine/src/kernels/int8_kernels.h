// The int8 kernels of the tiled Q4_K, Q6_K and Q8_0 products, for CPUs with AVX2, FMA and F16C
// (cpu_runs_avx2_kernels): the activations quantised once per call, then the tile products, on the
// fastest of the paths below that the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/tile_finish.h"
#include "kernels/tiled_matrix.h"

namespace sornak {

inline constexpr int kInt8TileActivations = 4;    // activation rows that share each load of weights
inline constexpr int kAvx512TileActivations = 8;  // on AVX-512: as many independent sums as hide their latency
inline constexpr int kAvx512PairActivations = 6;  // on AVX-512 over two blocks: the sums the registers hold
inline constexpr int kAmxTileRows = 16;           // on AMX: the rows of one activation tile
inline constexpr int kAmxTileActivations = 32;    // on AMX: two activation tiles per call

// Bytes of one quantised activation row of `k` columns (k a multiple of 256): the int8 values,
// each super-block's scale (F32), each 32-column sub-block's sum of values (int16), then each
// 16-column one's; rounded up to whole 32-byte vectors.
size_t int8_activation_row_bytes(int64_t k);

// The instruction sets a tile product can run on, slowest first: AVX2's widening multiplies, the
// 256-bit VNNI dot products, the 512-bit ones over all 16 rows of a tile at once, and AMX's tile
// multiplies of 16 activation rows by 16 weight rows.
enum class Int8Path { kAvx2, kAvxVnni, kAvx512Vnni, kAmxInt8 };
inline constexpr Int8Path kInt8Paths[] = {Int8Path::kAvx2, Int8Path::kAvxVnni, Int8Path::kAvx512Vnni,
                                          Int8Path::kAmxInt8};

const char * int8_path_name(Int8Path path);  // "AVX2", "AVX-VNNI", "AVX-512 VNNI", "AMX-INT8"
bool cpu_runs_int8_path(Int8Path path);

// The path the products take: the fastest the processor runs, unless a test chose another.
Int8Path int8_path();

// Whether the path's processors take the engine's 512-bit F16 and F32 kernels as well.
inline bool takes_512_bit_kernels(Int8Path path) { return path == Int8Path::kAvx512Vnni || path == Int8Path::kAmxInt8; }

// Makes the products take `path` (which the processor must run) until the object goes: tests run
// every path the processor has through the whole product.
class ScopedInt8Path {
  public:
    explicit ScopedInt8Path(Int8Path path);
    ~ScopedInt8Path();
    ScopedInt8Path(const ScopedInt8Path &) = delete;
    ScopedInt8Path & operator=(const ScopedInt8Path &) = delete;

  private:
    int previous_;
};

// Quantises `rows` rows of `k` floats (row stride `x_stride` floats) to int8 per 256-column
// super-block, symmetric, scale max|x| / 127, rounding to nearest even.
void int8_quantize_rows(const float * x, int64_t x_stride, int64_t k, int64_t rows, uint8_t * out);

// The quantised rows a buffer of `rows` activation rows holds: whole activation tiles, since AMX
// loads 16 rows at a time whatever a call's count (the rows past `rows` are read, never used).
inline int64_t int8_padded_rows(int64_t rows) {
    return (rows + kAmxTileActivations - 1) / kAmxTileActivations * kAmxTileActivations;
}

// One block of 16 output rows (`tile_row`, tiled) for `rows` (1 to the path's Int8TileKernels::rows)
// quantised activation rows starting at `qx`, `qx_stride` bytes apart: dst[r · dst_stride + i] for
// the block's 16 rows i, finished as `finish` says.
using Int8TileProduct = void (*)(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                 float * dst, int64_t dst_stride, const TileFinish & finish);

// Two blocks of 16 output rows at once, the second's weights `tile_stride` bytes after the
// first's and its outputs 16 floats after: each load of activations then feeds both blocks. The
// outputs have the bits of two Int8TileProduct calls.
using Int8PairProduct = void (*)(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * qx,
                                 size_t qx_stride, int rows, float * dst, int64_t dst_stride,
                                 const TileFinish & finish);

// The Q4_K, Q6_K and Q8_0 tile products of one path and the activation rows each call takes at
// most. A thread calls begin(format) before its products of one format and end() after them (AMX
// shapes its tiles once there, not per call); both may be null. A path whose registers hold the
// sums of two blocks also has pair products, of at most pair_rows rows (0 without them).
struct Int8TileKernels {
    Int8TileProduct q4k;
    Int8TileProduct q6k;
    Int8TileProduct q8_0;
    int rows;
    void (*begin)(TiledFormat format) = nullptr;
    void (*end)() = nullptr;
    Int8PairProduct q4k_pair = nullptr;
    Int8PairProduct q6k_pair = nullptr;
    Int8PairProduct q8_0_pair = nullptr;
    int pair_rows = 0;

    Int8TileProduct product(TiledFormat format) const {
        return format == TiledFormat::kQ6K ? q6k : format == TiledFormat::kQ8_0 ? q8_0 : q4k;
    }
    Int8PairProduct pair(TiledFormat format) const {
        return format == TiledFormat::kQ6K ? q6k_pair : format == TiledFormat::kQ8_0 ? q8_0_pair : q4k_pair;
    }
};
Int8TileKernels int8_tile_kernels(Int8Path path);

}  // namespace sornak
