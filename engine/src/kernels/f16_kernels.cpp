/*
 * Multiplies a block of 16 half-precision weight rows by one to six F32 activation rows with AVX2,
 * holding all sums in registers until the last column. f16_tile_product turns the run-time row
 * count into a template instance, and f16_tile_kernel chooses between it and the AVX-512
 * functions. Off x86-64, stubs keep the same symbols defined.
 */
#include "kernels/f16_kernels.h"

#include "core/cpu_features.h"
#include "kernels/int8_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx2_kernels first.

namespace sornak {
namespace {

template <int R>
SORNAK_AVX2_KERNEL void tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride,
                                     float * dst, int64_t dst_stride, const TileFinish & finish) {
    const float * rows[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const float *>(x + static_cast<size_t>(r) * x_stride);
    // Six rows need 12 sum registers, which with w0, w1 and the broadcast a makes 15 of AVX2's 16.
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    const auto * w = reinterpret_cast<const __m128i *>(tile_row);
    for (int64_t c = 0; c < k; ++c) {
        // A column is 32 bytes, rows 0–7 then 8–15; the aligned loads require tile_row on a
        // 16-byte boundary.
        const __m256 w0 = _mm256_cvtph_ps(_mm_load_si128(w + 2 * c));
        const __m256 w1 = _mm256_cvtph_ps(_mm_load_si128(w + 2 * c + 1));
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ss(rows[r] + c);
            acc[r][0] = _mm256_fmadd_ps(w0, a, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(w1, a, acc[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        // Each activation row writes a full 16 floats, so dst needs room for the whole block.
        _mm256_storeu_ps(dst + r * dst_stride, finished(finish, acc[r][0], r * dst_stride, 0));
        _mm256_storeu_ps(dst + r * dst_stride + 8, finished(finish, acc[r][1], r * dst_stride, 8));
    }
}

}  // namespace

SORNAK_AVX2_KERNEL void f16_tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride,
                                         int rows, float * dst, int64_t dst_stride, const TileFinish & finish) {
    switch (rows) {
        case 6:
            tile_product<6>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
        case 5:
            tile_product<5>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
        case 4:
            tile_product<4>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
        case 3:
            tile_product<3>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
        case 2:
            tile_product<2>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
        // Counts outside 2 to 6 compute a single row, so larger batches must be split beforehand.
        default:
            tile_product<1>(tile_row, k, x, x_stride, dst, dst_stride, finish);
            break;
    }
}

F16TileKernel f16_tile_kernel(Int8Path path) {
    if (takes_512_bit_kernels(path))
        return {&f16_tile_product_avx512, kF16Avx512TileActivations, &f16_pair_product_avx512,
                kF16Avx512PairActivations};
    // Leaves pair null and pair_rows 0, so test pair before calling it.
    return {&f16_tile_product, kF16TileActivations};
}

}  // namespace sornak

#else

namespace sornak {

// Writes nothing to dst; f16_tile_kernel below needs its address.
void f16_tile_product(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t, const TileFinish &) {}
F16TileKernel f16_tile_kernel(Int8Path) { return {&f16_tile_product, kF16TileActivations}; }

}  // namespace sornak

#endif
