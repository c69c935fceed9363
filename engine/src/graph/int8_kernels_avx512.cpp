// The tile products on AVX-512 VNNI: one 512-bit vector holds four columns of all 16 rows of a
// block, and each dot product sums four of a row's products straight into 32 bits.
#include <cstring>

#include "core/cpu_features.h"
#include "graph/int8_avx512_steps.h"
#include "graph/int8_kernels.h"
#include "graph/int8_tile_rows.h"
#include "graph/q4k_tiles.h"
#include "graph/q6k_tiles.h"
#include "graph/q8_0_tiles.h"
#include "graph/tiled_matrix.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx512_vnni_kernels first.

namespace sornak {
namespace {

// Repeats four consecutive activation columns in all 16 lanes, so that each weight row's group of
// four meets the same four values. The memcpy reads them as one int32 without alignment or
// aliasing trouble.
SORNAK_AVX512_VNNI_KERNEL inline __m512i broadcast4(const int8_t * p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

SORNAK_AVX512_VNNI_KERNEL inline __m512i load512(const uint8_t * p) {
    return _mm512_loadu_si512(reinterpret_cast<const void *>(p));
}

// Writes one vector of 16 outputs per activation row; dst_stride counts floats, not bytes.
template <int R>
SORNAK_AVX512_VNNI_KERNEL void store_tile(const __m512 (&out)[R], float * dst, int64_t dst_stride) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_storeu_ps(dst + r * dst_stride, out[r]);
}

// Multiplies R activation rows by one block of 16 weight rows. R is a template argument so that
// the row loops have a fixed length and can be unrolled. Each super-block is summed in int32 and
// turned over to the float outputs once, at its end.
template <int R>
SORNAK_AVX512_VNNI_KERNEL void q4_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                          float * dst, int64_t dst_stride) {
    const __m512i low = _mm512_set1_epi8(0x0F);
    const int64_t blocks = k / kSuperBlock;
    // The last argument selects which column sums x.sums points at: here those of 32 columns,
    // eight per super-block, which is why they are indexed by s * 8 below.
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m512 out[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kChunkBytes;
        __m512i acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 8; ++j) {
            __m512i part[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) part[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                const __m512i v = load512(chunk + (j * 4 + u) * 64);
                const __m512i lo = _mm512_and_si512(v, low);
                // There is no 8-bit shift, so the shift runs on 16-bit lanes and the mask then
                // drops the bits that came in from the neighbouring byte.
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
                // The low nibbles hold columns 0 to 15 of the sub-block and the high ones 16 to
                // 31. For s = 0, j = 1, u = 2, the vector at byte 384 pairs its low nibbles with
                // columns 40 to 43 and its high ones with 56 to 59.
                const int64_t col = s * kSuperBlock + j * 32 + u * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    part[r] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(part[r], lo, broadcast4(x.values[r] + col)), hi,
                                                  broadcast4(x.values[r] + col + 16));
            }
            const __m512i sc = _mm512_cvtepu8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kChunkScales + j * kTileRows)));
#pragma GCC unroll 8
            // Int32 has room for the whole super-block: 32 products of at most 15 · 127 make
            // 60960, and eight such sums times a scale of at most 255 stay below 125 million.
            for (int r = 0; r < R; ++r) acc[r] = _mm512_add_epi32(acc[r], _mm512_mullo_epi32(part[r], sc));
        }
        const Q4Finish finish(chunk);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) finish.add(acc[r], x.scales[r][s], x.sums[r] + s * 8, out[r]);
    }
    store_tile<R>(out, dst, dst_stride);
}

// Follows q4_product, but with 16 sub-blocks of 16 columns and one weight per byte, so nothing has
// to be split into nibbles.
template <int R>
SORNAK_AVX512_VNNI_KERNEL void q6_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                          float * dst, int64_t dst_stride) {
    const int64_t blocks = k / kSuperBlock;
    // The finish needs the sums of 16 columns here, 16 per super-block, hence sums16_offset
    // together with s * 16; the two must change together.
    const TileRows<R> x(qx, qx_stride, k, sums16_offset(k));
    __m512 out[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ6ChunkBytes;
        __m512i acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < 16; ++j) {
            __m512i part[R];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) part[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
            for (int step = 0; step < 4; ++step) {
                const __m512i v = load512(chunk + (j * 4 + step) * 64);
                const int64_t col = s * kSuperBlock + j * 16 + step * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) part[r] = _mm512_dpbusd_epi32(part[r], v, broadcast4(x.values[r] + col));
            }
            // These scales are signed and must be sign-extended, whereas Q4_K's are unsigned and
            // zero-extended.
            const __m512i sc = _mm512_cvtepi8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk + kQ6ChunkScales + j * kTileRows)));
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) acc[r] = _mm512_add_epi32(acc[r], _mm512_mullo_epi32(part[r], sc));
        }
        const Q6Finish finish(chunk);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) finish.add(acc[r], x.scales[r][s], x.sums[r] + s * 16, out[r]);
    }
    store_tile<R>(out, dst, dst_stride);
}

// The stored q + 128 is the dot products' unsigned operand; each block's sums start at −128 · Σqx.
template <int R>
SORNAK_AVX512_VNNI_KERNEL void q8_product(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                          float * dst, int64_t dst_stride) {
    const int64_t blocks = k / kSuperBlock;
    const TileRows<R> x(qx, qx_stride, k, sums_offset(k));
    __m512 out[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) out[r] = _mm512_setzero_ps();

    for (int64_t s = 0; s < blocks; ++s) {
        const uint8_t * chunk = tile_row + static_cast<size_t>(s) * kQ8ChunkBytes;
        __m512 acc[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
        for (int j = 0; j < 8; ++j) {
            __m512i part[R];
#pragma GCC unroll 8
            // Takes the offset of 128 back out in advance: a weight of −5 is stored as 123, and
            // 123 · x − 128 · x = −5 · x. The sum has to cover exactly the 32 columns of block j.
            for (int r = 0; r < R; ++r) part[r] = _mm512_set1_epi32(-128 * x.sums[r][s * 8 + j]);
#pragma GCC unroll 8
            for (int step = 0; step < 8; ++step) {
                const __m512i v = load512(chunk + (j * 8 + step) * 64);
                // Each block takes eight vectors of four columns: for s = 0, j = 1, step = 3,
                // vector 11 meets columns 44 to 47.
                const int64_t col = s * kSuperBlock + j * 32 + step * 4;
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r) part[r] = _mm512_dpbusd_epi32(part[r], v, broadcast4(x.values[r] + col));
            }
            // The scales of a block are floats, so its integer sum is scaled and added in float
            // right away, unlike the int32 running sums of the other two formats. The activation
            // scale is common to the super-block and is applied once in Q8Steps::finish.
            const __m512 d = Q8Steps::scales(chunk, j);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) Q8Steps::add_block(part[r], d, acc[r]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) Q8Steps::finish(acc[r], x.scales[r][s], out[r]);
    }
    store_tile<R>(out, dst, dst_stride);
}

}  // namespace

// Turns the run-time row count into a template argument: for_rows passes the lambda a constant
// whose type carries the count, and decltype(r)::value picks the matching q8_product.
void q8_0_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                   float * dst, int64_t dst_stride) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q8_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride); });
}

void q4k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q4_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride); });
}

void q6k_tile_product_avx512_vnni(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t stride, int rows,
                                  float * dst, int64_t dst_stride) {
    for_rows<kAvx512TileActivations>(
        rows, [&](auto r) { q6_product<decltype(r)::value>(tile_row, k, qx, stride, dst, dst_stride); });
}

}  // namespace sornak

#else

namespace sornak {

// On other architectures these definitions only keep the symbols available; they leave dst
// unwritten, so the CPU check has to come before a call.
void q4k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}
void q6k_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}
void q8_0_tile_product_avx512_vnni(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}

}  // namespace sornak

#endif
