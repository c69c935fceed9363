#include "kernels/host_gemm.h"

#include <cblas.h>
#include <ggml-backend.h>

#include <algorithm>

#include "backend/graph_compute.h"

namespace sornak {
namespace {

// Output rows per share: whole SIMD blocks, so that no two threads write into one cache line.
constexpr int64_t kRowQuantum = 16;

void product(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const int64_t k = w->ne[0], n = w->ne[1], m = ggml_nrows(x);
    const int64_t blocks = (n + kRowQuantum - 1) / kRowQuantum;
    const int64_t per = (blocks + nth - 1) / nth;
    const int64_t n0 = std::min(n, per * ith * kRowQuantum), n1 = std::min(n, per * (ith + 1) * kRowQuantum);
    if (n0 >= n1) return;
    host_sgemm_one_thread(m, n1 - n0, k, static_cast<const float *>(x->data), k,
                          static_cast<const float *>(w->data) + n0 * k, k, true, static_cast<float *>(dst->data) + n0,
                          n);
}

}  // namespace

void host_sgemm_one_thread(int64_t m, int64_t n, int64_t k, const float * a, int64_t lda, const float * b, int64_t ldb,
                           bool b_transposed, float * c, int64_t ldc) {
    // The back end's threads share the work; the library must not start threads of its own.
    const int previous = openblas_set_num_threads_local(1);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda), b,
                static_cast<blasint>(ldb), 0.0f, c, static_cast<blasint>(ldc));
    openblas_set_num_threads_local(previous);
}

void host_sgemv_one_thread(int64_t m, int64_t n, const float * a, int64_t lda, const float * x, float beta, float * y) {
    const int previous = openblas_set_num_threads_local(1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n), 1.0f, a,
                static_cast<blasint>(lda), x, 1, beta, y, 1);
    openblas_set_num_threads_local(previous);
}

bool host_gemm_applies(const ggml_tensor * w, const ggml_tensor * x) {
    if (!w || !x || w->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32) return false;
    if (ggml_n_dims(w) > 2 || !ggml_is_contiguous(w) || !ggml_is_contiguous(x) || x->ne[0] != w->ne[0]) return false;
    // A reshaped weight gets its buffer only when the graph is allocated; its source has one.
    const ggml_tensor * stored = w->view_src ? w->view_src : w;
    if (!stored->buffer || !ggml_backend_buffer_is_host(stored->buffer)) return false;
    ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(stored->buffer));
    // ggml's CPU buffer types name no device.
    return !dev || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_tensor * host_gemm(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * args[2] = {w, x};
    return mark_split_dependent(ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2,
                                               &product, GGML_N_TASKS_MAX, nullptr));
}

}  // namespace sornak
