// The tile products on AMX-INT8. A tile multiply takes one sub-block of columns (32 for Q4_K and
// Q8_0, Q6_K's 16: the columns one weight scale covers) for 16 activation rows against the block's
// 16 weight rows, whose tiled layout already groups four columns of each row as the multiply's
// second operand wants them (Q4_K's nibbles are first split into bytes). The sums of a sub-block
// leave the tiles once, to be scaled on AVX-512.
//
// The tile unit and the vector units work side by side: a super-block's multiplies are issued
// before the previous super-block's sums are scaled, into the other half of a double buffer, and
// each multiply writes tiles of its own (two sub-blocks in flight), so no multiply waits for the
// scaling of the one before.
#include <cstring>

#include "core/cpu_features.h"
#include "kernels/int8_avx512_steps.h"
#include "kernels/int8_kernels.h"
#include "kernels/int8_tile_rows.h"
#include "kernels/q4k_tiles.h"
#include "kernels/q6k_tiles.h"
#include "kernels/q8_0_tiles.h"
#include "kernels/tiled_matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_amx_int8_kernels first.

namespace sornak {
namespace {

constexpr int kActivationTiles = kAmxTileActivations / kAmxTileRows;
static_assert(kActivationTiles == 2);

// The tile registers' shapes (palette 1).
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t bytes_per_row[16] = {};
    uint8_t rows[16] = {};
};

// Tiles 0 and 1: the activations of a call (rows 0-15, 16-31), sub-block `columns` int8 columns
// wide; 2 and 3: the weights of even and odd sub-blocks (columns / 4 rows of four columns of the 16
// weight rows); 4-5 and 6-7: the sums of even and odd sub-blocks.
SORNAK_AMX_INT8_KERNEL void configure(int columns) {
    TileConfig c;
    for (int t = 0; t < 8; ++t) {
        c.rows[t] = kAmxTileRows;
        c.bytes_per_row[t] = 64;
    }
    c.bytes_per_row[0] = c.bytes_per_row[1] = static_cast<uint16_t>(columns);
    c.rows[2] = c.rows[3] = static_cast<uint8_t>(columns / 4);
    _tile_loadconfig(&c);
}

// The int32 sums of one sub-block: [activation tile][row][weight row].
using SubBlockSums = int32_t[kActivationTiles][kAmxTileRows][kTileRows];

// One sub-block's multiplies: weights `b` (64 bytes per group of four columns), activations `a`
// (kAmxTileRows rows `stride` apart; the second tile only for calls of more than 16 rows).
template <int B, int C>
SORNAK_AMX_INT8_KERNEL inline void multiply(const void * b, const uint8_t * a, size_t stride, bool second,
                                            SubBlockSums & sums) {
    _tile_loadd(B, b, 64);
    _tile_loadd(0, a, stride);
    _tile_zero(C);
    _tile_dpbsud(C, 0, B);
    _tile_stored(C, sums[0], 64);
    if (second) {
        _tile_loadd(1, a + kAmxTileRows * stride, stride);
        _tile_zero(C + 1);
        _tile_dpbsud(C + 1, 1, B);
        _tile_stored(C + 1, sums[1], 64);
    }
}

// Q4_K: 32-column sub-blocks, whose nibbles are split into bytes (low nibbles the first four
// groups of four columns, high nibbles the last four) before they are loaded.
struct Q4Amx {
    static constexpr int kSubBlocks = 8, kColumns = 32;
    static constexpr size_t kChunk = kChunkBytes;
    struct Weights {
        alignas(64) uint8_t bytes[kSubBlocks][8][64];

        SORNAK_AMX_INT8_KERNEL void prepare(const uint8_t * chunk) {
            const __m512i low = _mm512_set1_epi8(0x0F);
            for (int j = 0; j < kSubBlocks; ++j)
#pragma GCC unroll 4
                for (int u = 0; u < 4; ++u) {
                    const __m512i v = _mm512_loadu_si512(chunk + (j * 4 + u) * 64);
                    _mm512_storeu_si512(bytes[j][u], _mm512_and_si512(v, low));
                    _mm512_storeu_si512(bytes[j][4 + u], _mm512_and_si512(_mm512_srli_epi16(v, 4), low));
                }
        }
        const void * of(const uint8_t *, int j) const { return bytes[j]; }
    };

    // Σ_j scale_j · sums_j, then the super-block's end.
    struct Scale {
        __m512i sc[kSubBlocks];
        Q4Finish finish;

        SORNAK_AMX_INT8_KERNEL explicit Scale(const uint8_t * chunk) : finish(chunk) {
#pragma GCC unroll 8
            for (int j = 0; j < kSubBlocks; ++j)
                sc[j] = _mm512_cvtepu8_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows)));
        }
        SORNAK_AMX_INT8_KERNEL void add(const SubBlockSums * sums, int t, int m, const uint8_t * row, int64_t k,
                                        int64_t s, __m512 & out) const {
            __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (int j = 0; j < kSubBlocks; ++j)
                acc = _mm512_add_epi32(acc, _mm512_mullo_epi32(_mm512_loadu_si512(sums[j][t][m]), sc[j]));
            finish.add(acc, reinterpret_cast<const float *>(row + scales_offset(k))[s],
                       reinterpret_cast<const int16_t *>(row + sums_offset(k)) + s * 8, out);
        }
    };
};

// Q6_K: 16-column sub-blocks of whole bytes already.
struct Q6Amx {
    static constexpr int kSubBlocks = 16, kColumns = 16;
    static constexpr size_t kChunk = kQ6ChunkBytes;
    struct Weights {
        void prepare(const uint8_t *) {}
        const void * of(const uint8_t * chunk, int j) const { return chunk + j * 4 * 64; }
    };

    struct Scale {
        __m512i sc[kSubBlocks];
        Q6Finish finish;

        SORNAK_AMX_INT8_KERNEL explicit Scale(const uint8_t * chunk) : finish(chunk) {
#pragma GCC unroll 16
            for (int j = 0; j < kSubBlocks; ++j)
                sc[j] = _mm512_cvtepi8_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows)));
        }
        SORNAK_AMX_INT8_KERNEL void add(const SubBlockSums * sums, int t, int m, const uint8_t * row, int64_t k,
                                        int64_t s, __m512 & out) const {
            __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 16
            for (int j = 0; j < kSubBlocks; ++j)
                acc = _mm512_add_epi32(acc, _mm512_mullo_epi32(_mm512_loadu_si512(sums[j][t][m]), sc[j]));
            finish.add(acc, reinterpret_cast<const float *>(row + scales_offset(k))[s],
                       reinterpret_cast<const int16_t *>(row + sums16_offset(k)) + s * 16, out);
        }
    };
};

// Q8_0: 32-column blocks of q + 128, the multiplies' unsigned operand; −128 · Σqx comes back out
// of each block's sums before its scales.
struct Q8Amx {
    static constexpr int kSubBlocks = 8, kColumns = 32;
    static constexpr size_t kChunk = kQ8ChunkBytes;
    struct Weights {
        void prepare(const uint8_t *) {}
        const void * of(const uint8_t * chunk, int j) const { return chunk + j * 8 * 64; }
    };

    struct Scale {
        __m512 d[kSubBlocks];

        SORNAK_AMX_INT8_KERNEL explicit Scale(const uint8_t * chunk) {
#pragma GCC unroll 8
            for (int j = 0; j < kSubBlocks; ++j) d[j] = Q8Steps::scales(chunk, j);
        }
        SORNAK_AMX_INT8_KERNEL void add(const SubBlockSums * sums, int t, int m, const uint8_t * row, int64_t k,
                                        int64_t s, __m512 & out) const {
            const int16_t * sums32 = reinterpret_cast<const int16_t *>(row + sums_offset(k)) + s * 8;
            __m512 acc = _mm512_setzero_ps();
#pragma GCC unroll 8
            for (int j = 0; j < kSubBlocks; ++j)
                Q8Steps::add_block(
                    _mm512_sub_epi32(_mm512_loadu_si512(sums[j][t][m]), _mm512_set1_epi32(128 * sums32[j])), d[j], acc);
            Q8Steps::finish(acc, reinterpret_cast<const float *>(row + scales_offset(k))[s], out);
        }
    };
};

// Adds super-block s's scaled sums to each row's outputs.
template <class F>
SORNAK_AMX_INT8_KERNEL inline void scale_rows(const uint8_t * chunk, const SubBlockSums * sums, const uint8_t * qx,
                                              size_t qx_stride, int rows, int64_t k, int64_t s, __m512 * out) {
    const typename F::Scale step(chunk);
    for (int r = 0; r < rows; ++r)
        step.add(sums, r / kAmxTileRows, r % kAmxTileRows, qx + static_cast<size_t>(r) * qx_stride, k, s, out[r]);
}

template <class F>
SORNAK_AMX_INT8_KERNEL void product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows,
                                    float * dst, int64_t dst_stride, const TileFinish & finish) {
    const bool second = rows > kAmxTileRows;
    const int64_t blocks = k / kSuperBlock;
    SubBlockSums sums[2][F::kSubBlocks];  // super-block s's in sums[s % 2]
    typename F::Weights weights;
    __m512 out[kAmxTileActivations];
    for (int r = 0; r < rows; ++r) out[r] = _mm512_setzero_ps();
    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * F::kChunk;
        const uint8_t * a = qx + s * kSuperBlock;
        weights.prepare(chunk);
        for (int j = 0; j < F::kSubBlocks; j += 2) {
            multiply<2, 4>(weights.of(chunk, j), a + j * F::kColumns, qx_stride, second, sums[s % 2][j]);
            multiply<3, 6>(weights.of(chunk, j + 1), a + (j + 1) * F::kColumns, qx_stride, second, sums[s % 2][j + 1]);
        }
        if (s > 0) scale_rows<F>(chunk - F::kChunk, sums[(s - 1) % 2], qx, qx_stride, rows, k, s - 1, out);
    }
    scale_rows<F>(tile_row + static_cast<size_t>(blocks - 1) * F::kChunk, sums[(blocks - 1) % 2], qx, qx_stride, rows,
                  k, blocks - 1, out);
    for (int r = 0; r < rows; ++r) _mm512_storeu_ps(dst + r * dst_stride, finished(finish, out[r], r * dst_stride, 0));
}

}  // namespace

SORNAK_AMX_INT8_KERNEL void amx_begin(TiledFormat format) {
    configure(format == TiledFormat::kQ6K ? Q6Amx::kColumns : Q4Amx::kColumns);
}

SORNAK_AMX_INT8_KERNEL void amx_end() { _tile_release(); }

void q4k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish) {
    product<Q4Amx>(tile_row, k, qx, stride, rows, dst, dst_stride, finish);
}

void q6k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride, const TileFinish & finish) {
    product<Q6Amx>(tile_row, k, qx, stride, rows, dst, dst_stride, finish);
}

void q8_0_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                float * dst, int64_t dst_stride, const TileFinish & finish) {
    product<Q8Amx>(tile_row, k, qx, stride, rows, dst, dst_stride, finish);
}

}  // namespace sornak

#else

namespace sornak {

void amx_begin(TiledFormat) {}
void amx_end() {}
void q4k_tile_product_amx_int8(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                               const TileFinish &) {}
void q6k_tile_product_amx_int8(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                               const TileFinish &) {}
void q8_0_tile_product_amx_int8(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                                const TileFinish &) {}

}  // namespace sornak

#endif
