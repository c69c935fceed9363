// The tiled F16 product on AVX-512: one 512-bit vector holds a column of all 16 rows of a block,
// and each activation row's value multiplies it straight from memory. The same sums, column by
// column, as the AVX2 kernel's.
#include <array>
#include <utility>

#include "core/cpu_features.h"
#include "kernels/f16_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx512_vnni_kernels first.

namespace sornak {
namespace {

// T blocks of 16 rows (T of 1 or 2), `tile_stride` bytes apart: with two, each activation value
// broadcast feeds both blocks' sums, which leaves the loop bound by the multiplies, not the loads.
template <int R, int T>
SORNAK_AVX512_VNNI_KERNEL void tile_product(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * x,
                                            size_t x_stride, float * dst, int64_t dst_stride,
                                            const TileFinish & finish) {
    const float * rows[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const float *>(x + static_cast<size_t>(r) * x_stride);
    __m512 acc[T][R];
#pragma GCC unroll 2
    for (int b = 0; b < T; ++b)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[b][r] = _mm512_setzero_ps();
    const __m256i * w[T];
#pragma GCC unroll 2
    for (int b = 0; b < T; ++b) w[b] = reinterpret_cast<const __m256i *>(tile_row + b * tile_stride);
    for (int64_t c = 0; c < k; ++c) {
        __m512 column[T];
#pragma GCC unroll 2
        for (int b = 0; b < T; ++b) column[b] = _mm512_cvtph_ps(_mm256_loadu_si256(w[b] + c));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(rows[r][c]);
#pragma GCC unroll 2
            for (int b = 0; b < T; ++b) acc[b][r] = _mm512_fmadd_ps(column[b], a, acc[b][r]);
        }
    }
#pragma GCC unroll 2
    for (int b = 0; b < T; ++b)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            _mm512_storeu_ps(dst + r * dst_stride + b * 16, finished(finish, acc[b][r], r * dst_stride, b * 16));
}

using Kernel = void (*)(const uint8_t *, size_t, int64_t, const uint8_t *, size_t, float *, int64_t,
                        const TileFinish &);

template <int T, size_t... R>
constexpr auto kernels(std::index_sequence<R...>) {
    return std::array<Kernel, sizeof...(R)>{&tile_product<static_cast<int>(R) + 1, T>...};
}

}  // namespace

void f16_tile_product_avx512(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows,
                             float * dst, int64_t dst_stride, const TileFinish & finish) {
    static constexpr auto by_rows = kernels<1>(std::make_index_sequence<kF16Avx512TileActivations>{});
    by_rows[static_cast<size_t>(rows - 1)](tile_row, 0, k, x, x_stride, dst, dst_stride, finish);
}

void f16_pair_product_avx512(const uint8_t * tile_row, size_t tile_stride, int64_t k, const uint8_t * x,
                             size_t x_stride, int rows, float * dst, int64_t dst_stride, const TileFinish & finish) {
    static constexpr auto by_rows = kernels<2>(std::make_index_sequence<kF16Avx512PairActivations>{});
    by_rows[static_cast<size_t>(rows - 1)](tile_row, tile_stride, k, x, x_stride, dst, dst_stride, finish);
}

}  // namespace sornak

#else

namespace sornak {

void f16_tile_product_avx512(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                             const TileFinish &) {}
void f16_pair_product_avx512(const uint8_t *, size_t, int64_t, const uint8_t *, size_t, int, float *, int64_t,
                             const TileFinish &) {}

}  // namespace sornak

#endif
