#include "kernels/f32_product_avx512.h"

#include <algorithm>
#include <cstdint>

#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace sornak {
namespace {

constexpr int kRows = 6;         // rows of a that share each load of b
constexpr int kVectors = 4;      // 64 columns of c in registers
constexpr int64_t kDepth = 128;  // rows of b per pass: 64 columns of them stay in the first-level cache

// Rows i..i+R of c over the columns from j that `mask` keeps, one vector of 16 at a time, plus the
// products over k rows of b: c's sums so far are read back unless `first`, and scaled by alpha
// when `last`.
template <int R>
SORNAK_AVX512_VNNI_KERNEL void rows_block(int64_t k, float alpha, const float * a, int64_t lda, const float * b,
                                          int64_t ldb, float * c, int64_t ldc, const __mmask16 (&mask)[kVectors],
                                          bool first, bool last) {
    __m512 acc[R][kVectors];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v)
            acc[r][v] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask[v], c + r * ldc + v * 16);
    for (int64_t kk = 0; kk < k; ++kk) {
        __m512 bv[kVectors];
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) bv[v] = _mm512_maskz_loadu_ps(mask[v], b + kk * ldb + v * 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[r * lda + kk]);
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) acc[r][v] = _mm512_fmadd_ps(x, bv[v], acc[r][v]);
        }
    }
    const __m512 scale = _mm512_set1_ps(last ? alpha : 1.0f);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v)
            _mm512_mask_storeu_ps(c + r * ldc + v * 16, mask[v], _mm512_mul_ps(acc[r][v], scale));
}

using RowsBlock = void (*)(int64_t, float, const float *, int64_t, const float *, int64_t, float *, int64_t,
                           const __mmask16 (&)[kVectors], bool, bool);
constexpr RowsBlock kRowsBlocks[kRows] = {&rows_block<1>, &rows_block<2>, &rows_block<3>,
                                          &rows_block<4>, &rows_block<5>, &rows_block<6>};

}  // namespace

void f32_product_avx512(int64_t m, int64_t n, int64_t k, float alpha, const float * a, int64_t lda, const float * b,
                        int64_t ldb, float * c, int64_t ldc) {
    for (int64_t j = 0; j < n; j += kVectors * 16) {
        __mmask16 mask[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            const int64_t left = std::clamp<int64_t>(n - j - v * 16, 0, 16);
            mask[v] = static_cast<__mmask16>((1u << left) - 1);
        }
        for (int64_t k0 = 0; k0 < k || k0 == 0; k0 += kDepth) {
            const int64_t depth = std::min(kDepth, k - k0);
            for (int64_t i = 0; i < m; i += kRows) {
                const int rows = static_cast<int>(std::min<int64_t>(kRows, m - i));
                kRowsBlocks[rows - 1](depth, alpha, a + i * lda + k0, lda, b + k0 * ldb + j, ldb, c + i * ldc + j, ldc,
                                      mask, k0 == 0, k0 + kDepth >= k);
            }
        }
    }
}

// Column c of 16 source rows at a time, gathered.
SORNAK_AVX512_VNNI_KERNEL void f32_transpose_avx512(int64_t rows, int64_t cols, const float * src, int64_t src_stride,
                                                    float * dst, int64_t dst_stride) {
    // The gather's byte offsets are 32-bit.
    if (src_stride > INT32_MAX / 4 / 16) {
        for (int64_t j = 0; j < rows; ++j)
            for (int64_t c = 0; c < cols; ++c) dst[c * dst_stride + j] = src[j * src_stride + c];
        return;
    }
    const __m512i lanes = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm512_set1_epi32(static_cast<int32_t>(src_stride)));
    for (int64_t j = 0; j < rows; j += 16) {
        const auto mask = static_cast<__mmask16>((1u << std::min<int64_t>(16, rows - j)) - 1);
        const float * first = src + j * src_stride;
        for (int64_t c = 0; c < cols; ++c)
            _mm512_mask_storeu_ps(dst + c * dst_stride + j, mask,
                                  _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, lanes, first + c, 4));
    }
}

}  // namespace sornak

#else

namespace sornak {
void f32_product_avx512(int64_t, int64_t, int64_t, float, const float *, int64_t, const float *, int64_t, float *,
                        int64_t) {}
void f32_transpose_avx512(int64_t, int64_t, const float *, int64_t, float *, int64_t) {}
}  // namespace sornak

#endif
