// Matrix products with F32 weights held in CPU memory, computed inside the graph by the host BLAS
// library: ggml's own F32 product on a CPU without its optional GEMM kernels runs at a fraction
// of the library's speed (a quarter on an AVX2 machine), and the conformer's pointwise
// convolutions are F32 on the CPU.
#pragma once

#include <ggml.h>

namespace sornak {

// True when `w` is a 2-D F32 matrix in a CPU buffer and `x` holds contiguous F32 rows as wide as
// w's rows.
bool host_gemm_applies(const ggml_tensor * w, const ggml_tensor * x);

// w (K, N) times x (K, M, ...) -> (N, M, ...), as ggml_mul_mat gives it, computed by the CPU back
// end's threads, each over its share of the N output rows with a one-thread BLAS product.
ggml_tensor * host_gemm(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// c (m × n) = a (m × k) · b, all row-major with the given leading dimensions; b is (k × n), or
// (n × k) when `b_transposed`. Computed by the host library on the calling thread alone, for
// operations that share out their work over the back end's threads themselves.
void host_sgemm_one_thread(int64_t m, int64_t n, int64_t k, const float * a, int64_t lda, const float * b, int64_t ldb,
                           bool b_transposed, float * c, int64_t ldc);

// y = a · x + beta × y, a (m × n) row-major with leading dimension lda: one matrix-vector
// product by the host library on the calling thread alone, for host decoders whose timing must
// not follow the machine's load.
void host_sgemv_one_thread(int64_t m, int64_t n, const float * a, int64_t lda, const float * x, float beta, float * y);

}  // namespace sornak
