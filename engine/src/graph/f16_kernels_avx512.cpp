// The tiled F16 product on AVX-512: one 512-bit vector holds a column of all 16 rows of a block,
// and each activation row's value multiplies it straight from memory. The same sums, column by
// column, as the AVX2 kernel's.
#include <array>
#include <utility>

#include "core/cpu_features.h"
#include "graph/f16_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// Callers check cpu_runs_avx512_vnni_kernels first.

namespace sornak {
namespace {

template <int R>
SORNAK_AVX512_VNNI_KERNEL void tile_product(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride,
                                            float * dst, int64_t dst_stride) {
    const float * rows[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const float *>(x + static_cast<size_t>(r) * x_stride);
    __m512 acc[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    const auto * w = reinterpret_cast<const __m256i *>(tile_row);
    for (int64_t c = 0; c < k; ++c) {
        const __m512 column = _mm512_cvtph_ps(_mm256_loadu_si256(w + c));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(column, _mm512_set1_ps(rows[r][c]), acc[r]);
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) _mm512_storeu_ps(dst + r * dst_stride, acc[r]);
}

using Kernel = void (*)(const uint8_t *, int64_t, const uint8_t *, size_t, float *, int64_t);

template <size_t... R>
constexpr auto kernels(std::index_sequence<R...>) {
    return std::array<Kernel, sizeof...(R)>{&tile_product<static_cast<int>(R) + 1>...};
}

}  // namespace

void f16_tile_product_avx512(const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows,
                             float * dst, int64_t dst_stride) {
    static constexpr auto by_rows = kernels(std::make_index_sequence<kF16Avx512TileActivations>{});
    by_rows[static_cast<size_t>(rows - 1)](tile_row, k, x, x_stride, dst, dst_stride);
}

}  // namespace sornak

#else

namespace sornak {

void f16_tile_product_avx512(const uint8_t *, int64_t, const uint8_t *, size_t, int, float *, int64_t) {}

}  // namespace sornak

#endif
