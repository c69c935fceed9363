// A small F32 matrix product on AVX-512, for operations that share out their work over the back
// end's threads themselves and whose products are small: the attention's scores and weighted
// values. The host library's kernels for this processor class may be its AVX2 ones,
// and they copy both operands into panels first.
#pragma once

#include <cstdint>

namespace sornak {

// c (m × n) = alpha · a (m × k) · b (k × n), all row-major with the given leading dimensions, on
// the calling thread. Each output sums its k products in order. Callers check that the int8
// path takes the 512-bit kernels (int8_kernels.h) first.
void f32_product_avx512(int64_t m, int64_t n, int64_t k, float alpha, const float * a, int64_t lda, const float * b,
                        int64_t ldb, float * c, int64_t ldc);

// dst (cols × rows, dst_stride apart) = the transpose of src (rows × cols, src_stride apart), so
// that a product by src's transpose can take f32_product_avx512. Same check as that.
void f32_transpose_avx512(int64_t rows, int64_t cols, const float * src, int64_t src_stride, float * dst,
                          int64_t dst_stride);

}  // namespace sornak
