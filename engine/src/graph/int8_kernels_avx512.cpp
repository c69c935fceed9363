// The tile products on AVX-512 VNNI: one 512-bit vector holds four columns of all 16 rows of a
// block, and each dot product sums four of a row's products straight into 32 bits.
#include <cstring>

#include "core/cpu_features.h"
#include "graph/int8_kernels.h"
#include "graph/int8_tile_rows.h"
#include "graph/q4k_tiles.h"
#include "graph/q6k_tiles.h"
#include "graph/tiled_matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx512_vnni_kernels first.

namespace sornak {
namespace {

SORNAK_AVX512_VNNI_KERNEL inline __m512i broadcast4(const int8_t * p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

SORNAK_AVX512_VNNI_KERNEL inline __m512i load512(const uint8_t * p) {
    return _mm512_loadu_si512(reinterpret_cast<const void *>(p));
}

SORNAK_AVX512_VNNI_KERNEL inline __m512 halves_to_float(const uint8_t * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

template <int R>
SORNAK_AVX512_VNNI_KERNEL void store_tile(const __m512 (&out)[R], float * dst, int64_t dst_stride) {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) _mm512_storeu_ps(dst + r * dst_stride, out[r]);
}

template <int R>
SORNAK_AVX512_VNNI_KERNEL void q4_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                          float * dst, int64_t dst_stride) {
    const __m512i low = _mm512_set1_epi8(0x0F);
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m512 out[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        __m512i acc[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 8; ++j) {
            __m512i part[R];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) part[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                const __m512i v = load512(chunk + (j * 4 + u) * 64);
                const __m512i lo = _mm512_and_si512(v, low);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
                const int64_t col = s * kSuperBlock + j * 32 + u * 4;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r)
                    part[r] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(part[r], lo, broadcast4(x.values[r] + col)), hi,
                                                  broadcast4(x.values[r] + col + 16));
            }
            const __m512i sc = _mm512_cvtepu8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows)));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) acc[r] = _mm512_add_epi32(acc[r], _mm512_mullo_epi32(part[r], sc));
        }
        // d·scale·q·dy·qx − dmin·min·dy·Σqx, summed over the super-block.
        const __m512 d = halves_to_float(chunk + kChunkD), m = halves_to_float(chunk + kChunkDmin);
        __m512i mins[4];
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p)
            mins[p] = _mm512_cvtepu8_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chunk + kChunkMins + p * 32)));
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512 dy = _mm512_set1_ps(x.scales[r][s]);
            __m512i ms = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) {
                int32_t pair;
                std::memcpy(&pair, x.sums[r] + s * 8 + p * 2, 4);
                ms = _mm512_add_epi32(ms, _mm512_madd_epi16(mins[p], _mm512_set1_epi32(pair)));
            }
            out[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r]), _mm512_mul_ps(d, dy), out[r]);
            out[r] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(ms), _mm512_mul_ps(m, dy), out[r]);
        }
    }
    store_tile<R>(out, dst, dst_stride);
}

template <int R>
SORNAK_AVX512_VNNI_KERNEL void q6_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                          float * dst, int64_t dst_stride) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums16_offset(k));
    __m512 out[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        __m512i acc[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 16; ++j) {
            __m512i part[R];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) part[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int step = 0; step < 4; ++step) {
                const __m512i v = load512(chunk + (j * 4 + step) * 64);
                const int64_t col = s * kSuperBlock + j * 16 + step * 4;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) part[r] = _mm512_dpbusd_epi32(part[r], v, broadcast4(x.values[r] + col));
            }
            const __m512i sc = _mm512_cvtepi8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows)));
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) acc[r] = _mm512_add_epi32(acc[r], _mm512_mullo_epi32(part[r], sc));
        }
        // d·scale·(q − 32)·dy·qx summed over the super-block: the offset through the sums of 16.
        const __m512 d = halves_to_float(chunk + kQ6ChunkD);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512 dy = _mm512_set1_ps(x.scales[r][s]);
            __m512i os = _mm512_setzero_si512();
            for (int p = 0; p < 8; ++p) {
                int32_t pair;
                std::memcpy(&pair, x.sums[r] + s * 16 + p * 2, 4);
                const __m512i scales = _mm512_cvtepi8_epi16(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chunk + kQ6ChunkScalePairs + p * 32)));
                os = _mm512_add_epi32(os, _mm512_madd_epi16(scales, _mm512_set1_epi32(pair)));
            }
            const __m512i i = _mm512_sub_epi32(acc[r], _mm512_slli_epi32(os, 5));
            out[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i), _mm512_mul_ps(d, dy), out[r]);
        }
    }
    store_tile<R>(out, dst, dst_stride);
}

}  // namespace

void q4k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride) {
    for_rows(rows, [&](auto r) { q4_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride); });
}

void q6k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride) {
    for_rows(rows, [&](auto r) { q6_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride); });
}

}  // namespace sornak

#else

namespace sornak {

void q4k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}
void q6k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}

}  // namespace sornak

#endif
