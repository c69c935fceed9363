// The tile products on AMX-INT8: one tile multiply takes a sub-block of columns for 16 activation
// rows against the block's 16 weight rows, whose tiled layout already groups four columns of each
// row as the multiply's second operand wants them (Q4_K's nibbles are first split into bytes).
// The products of a sub-block leave the tiles once, to be scaled by its scales on AVX-512.
#include <cstring>

#include "core/cpu_features.h"
#include "graph/int8_avx512_steps.h"
#include "graph/int8_kernels.h"
#include "graph/int8_tile_rows.h"
#include "graph/q4k_tiles.h"
#include "graph/q6k_tiles.h"
#include "graph/tiled_matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_amx_int8_kernels first.

namespace sornak {
namespace {

// The tile registers' shapes (palette 1): tile 0 the activations, 1 the weights, 2 the sums.
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t bytes_per_row[16] = {};
    uint8_t rows[16] = {};
};

// `rows` activation rows of `columns` int8 columns each, against `columns` / 4 rows of four
// columns of the 16 weight rows.
SORNAK_AMX_INT8_KERNEL inline void configure(int rows, int columns) {
    TileConfig c;
    c.rows[0] = static_cast<uint8_t>(rows);
    c.bytes_per_row[0] = static_cast<uint16_t>(columns);
    c.rows[1] = static_cast<uint8_t>(columns / 4);
    c.bytes_per_row[1] = 64;
    c.rows[2] = static_cast<uint8_t>(rows);
    c.bytes_per_row[2] = 64;
    _tile_loadconfig(&c);
}

// The sums of one sub-block (int32, [activation row][weight row]) times its 16 scales, added to
// each row's running sums.
SORNAK_AMX_INT8_KERNEL inline void add_scaled(const int32_t (&sums)[16][16], __m512i scales, int rows,
                                              __m512i (&acc)[16]) {
    for (int r = 0; r < rows; ++r)
        acc[r] = _mm512_add_epi32(acc[r], _mm512_mullo_epi32(_mm512_loadu_si512(sums[r]), scales));
}

SORNAK_AMX_INT8_KERNEL void q4_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                       int rows, float * dst, int64_t dst_stride) {
    configure(rows, 32);
    const __m512i low = _mm512_set1_epi8(0x0F);
    alignas(64) uint8_t weights[8][64];  // a sub-block's 32 columns as 8 groups of four
    alignas(64) int32_t sums[16][16];
    __m512 out[16];
    for (int r = 0; r < rows; ++r) out[r] = _mm512_setzero_ps();
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        __m512i acc[16];
        for (int r = 0; r < rows; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 8; ++j) {
            for (int u = 0; u < 4; ++u) {
                const __m512i v = _mm512_loadu_si512(chunk + (j * 4 + u) * 64);
                _mm512_storeu_si512(weights[u], _mm512_and_si512(v, low));
                _mm512_storeu_si512(weights[4 + u], _mm512_and_si512(_mm512_srli_epi16(v, 4), low));
            }
            _tile_zero(2);
            _tile_loadd(0, qx + s * kSuperBlock + j * 32, qx_stride);
            _tile_loadd(1, weights, 64);
            _tile_dpbssd(2, 0, 1);
            _tile_stored(2, sums, 64);
            const __m512i sc = _mm512_cvtepu8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows)));
            add_scaled(sums, sc, rows, acc);
        }
        const Q4Finish finish(chunk);
        for (int r = 0; r < rows; ++r) {
            const uint8_t * row = qx + static_cast<size_t>(r) * qx_stride;
            finish.add(acc[r], reinterpret_cast<const float *>(row + scales_offset(k))[s],
                       reinterpret_cast<const int16_t *>(row + sums_offset(k)) + s * 8, out[r]);
        }
    }
    _tile_release();
    for (int r = 0; r < rows; ++r) _mm512_storeu_ps(dst + r * dst_stride, out[r]);
}

SORNAK_AMX_INT8_KERNEL void q6_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                       int rows, float * dst, int64_t dst_stride) {
    configure(rows, 16);
    alignas(64) int32_t sums[16][16];
    __m512 out[16];
    for (int r = 0; r < rows; ++r) out[r] = _mm512_setzero_ps();
    for (int64_t s = 0; s < k / kSuperBlock; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        __m512i acc[16];
        for (int r = 0; r < rows; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 16; ++j) {
            // The 6-bit values are whole bytes already, four columns of all 16 rows per 64 bytes.
            _tile_zero(2);
            _tile_loadd(0, qx + s * kSuperBlock + j * 16, qx_stride);
            _tile_loadd(1, chunk + j * 4 * 64, 64);
            _tile_dpbssd(2, 0, 1);
            _tile_stored(2, sums, 64);
            const __m512i sc = _mm512_cvtepi8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows)));
            add_scaled(sums, sc, rows, acc);
        }
        const Q6Finish finish(chunk);
        for (int r = 0; r < rows; ++r) {
            const uint8_t * row = qx + static_cast<size_t>(r) * qx_stride;
            finish.add(acc[r], reinterpret_cast<const float *>(row + scales_offset(k))[s],
                       reinterpret_cast<const int16_t *>(row + sums16_offset(k)) + s * 16, out[r]);
        }
    }
    _tile_release();
    for (int r = 0; r < rows; ++r) _mm512_storeu_ps(dst + r * dst_stride, out[r]);
}

}  // namespace

void q4k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride) {
    q4_product(tile_row, k, qx, stride, rows, dst, dst_stride);
}

void q6k_tile_product_amx_int8(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                               float * dst, int64_t dst_stride) {
    q6_product(tile_row, k, qx, stride, rows, dst, dst_stride);
}

}  // namespace sornak

#else

namespace sornak {

void q4k_tile_product_amx_int8(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}
void q6k_tile_product_amx_int8(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}

}  // namespace sornak

#endif
