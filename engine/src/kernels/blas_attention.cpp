/*
 * Builds and runs a graph operation for masked scaled dot-product attention, working through
 * blocks of queries from one head and batch. The builder checks shapes and packs the settings into
 * the operation; the back end's threads then each take a share of the query rows. For each block,
 * one matrix product writes scores into a per-thread buffer, the softmax turns them in place into
 * unnormalised weights, a second product applies those to the values, and the output rows are
 * finally divided by the saved sums.
 */
#include "kernels/blas_attention.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/graph_compute.h"
#include "core/cpu_features.h"
#include "kernels/avx2_math.h"
#include "kernels/custom_op.h"
#include "kernels/f32_product_avx512.h"
#include "kernels/int8_kernels.h"

namespace sornak {
namespace {

// Queries per pair of products: enough rows for the library's kernels, few enough that the
// scores stay in cache.
constexpr int64_t kQueryBlock = 128;

// Both fields take four bytes, so the pair fits the pointer-sized word in which the settings reach
// `compute`.
struct Params {
    float scale;
    int32_t window_step;
};

// s = exp(s + m − max(s + m)) over one query's keys; returns the sum of s, zero (and s all zero)
// when every key is masked.
float softmax_row_scalar(float * s, const float * m, int64_t n) {
    // Subtracting the maximum keeps every exponent at or below zero, so nothing overflows: sums 2,
    // 1 and −∞ become 1, 0.368 and 0, and 1.368 is returned.
    float top = -INFINITY;
    for (int64_t j = 0; j < n; ++j) {
        s[j] += m[j];
        top = std::max(top, s[j]);
    }
    // Without this exit, −∞ − (−∞) would fill the row with NaN.
    if (top == -INFINITY) {
        std::fill(s, s + n, 0.0f);
        return 0.0f;
    }
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - top);
        sum += s[j];
    }
    return sum;
}

#if defined(__x86_64__)
// Gives the scalar form's result eight keys at a time; 13 keys make one whole vector and a tail of
// five lanes.
SORNAK_AVX2_KERNEL float softmax_row_avx2(float * s, const float * m, int64_t n) {
    const __m256 none = _mm256_set1_ps(-INFINITY);
    const int64_t whole = n / 8 * 8;
    const __m256i tail = leading_lanes(n - whole);
    __m256 top = none;
    for (int64_t j = 0; j < whole; j += 8) {
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(s + j), _mm256_loadu_ps(m + j));
        _mm256_storeu_ps(s + j, v);
        top = _mm256_max_ps(top, v);
    }
    if (whole < n) {
        const __m256 v = _mm256_add_ps(_mm256_maskload_ps(s + whole, tail), _mm256_maskload_ps(m + whole, tail));
        _mm256_maskstore_ps(s + whole, tail, v);
        // The masked loads leave zeros in the unused lanes, which would beat a row of negative
        // scores, so −∞ replaces them before the maximum.
        top = _mm256_max_ps(top, _mm256_blendv_ps(none, v, _mm256_castsi256_ps(tail)));
    }
    const float highest = horizontal_max_ps(top);
    if (highest == -INFINITY) {
        std::fill(s, s + n, 0.0f);
        return 0.0f;
    }
    const __m256 shift = _mm256_set1_ps(highest);
    __m256 sum = _mm256_setzero_ps();
    for (int64_t j = 0; j < whole; j += 8) {
        const __m256 e = exp_ps(_mm256_sub_ps(_mm256_loadu_ps(s + j), shift));
        _mm256_storeu_ps(s + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    if (whole < n) {
        const __m256 e = exp_ps(_mm256_sub_ps(_mm256_maskload_ps(s + whole, tail), shift));
        _mm256_maskstore_ps(s + whole, tail, e);
        // Unused lanes hold exp(0 − highest), not zero, and must be cleared before they reach the
        // sum.
        sum = _mm256_add_ps(sum, _mm256_and_ps(e, _mm256_castsi256_ps(tail)));
    }
    return horizontal_sum_ps(sum);
}
#endif

using SoftmaxRow = float (*)(float * s, const float * m, int64_t n);

SoftmaxRow softmax_row() {
#if defined(__x86_64__)
    if (cpu_runs_avx2_kernels()) return &softmax_row_avx2;
#endif
    return &softmax_row_scalar;
}

// ggml strides are in bytes, while the matrix products count in floats.
blasint stride(const ggml_tensor * t, int dim) { return static_cast<blasint>(t->nb[dim] / sizeof(float)); }

// Rows (i, h, b) of the queries, i fastest, shared out by thread; each run of one head and batch
// in blocks of queries.
void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto prm = from_op_word<Params>(userdata);
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_tensor * mask = dst->src[3];
    // The key count comes from the mask because in window mode `k->ne[1]` is the length of the
    // whole sequence.
    const int64_t dk = q->ne[0], t_q = q->ne[1], n_heads = q->ne[2], t_kv = mask->ne[0], dv = v->ne[0];
    const int64_t rows = t_q * n_heads * q->ne[3];
    const auto [r0, r1] = thread_share(rows, ith, nth);
    if (r0 >= r1) return;

    thread_local std::vector<float> scores, sums, keys_t;
    scores.resize(static_cast<size_t>(kQueryBlock * t_kv));
    sums.resize(static_cast<size_t>(kQueryBlock));
    // On AVX-512 the products are the engine's own: the host library may take its AVX2 kernels
    // there, and its copies into panels cost as much as these small products. A thread transposes
    // the keys once per head it works on.
    const bool own = takes_512_bit_kernels(int8_path());
    // Starts null on every call: the buffer outlives the call, and keys at the same address may
    // hold new values by then.
    const float * transposed = nullptr;
    if (own) keys_t.resize(static_cast<size_t>(dk * t_kv));
    // The back end's threads share the work; the library must not start threads of its own.
    const SoftmaxRow softmax = softmax_row();
    const int previous = openblas_set_num_threads_local(1);
    for (int64_t r = r0; r < r1;) {
        // A block never crosses into another head: with 300 queries per head, row 290 starts a
        // block of at most 10, and the next begins at query 0 of the following head.
        const int64_t i0 = r % t_q, hb = r / t_q, h = hb % n_heads, b = hb / n_heads;
        const int64_t n = std::min({t_q - i0, kQueryBlock, r1 - r});
        const float * keys = prm.window_step > 0 ? f32_row(k, b * prm.window_step, h, 0) : f32_row(k, 0, h, b);
        const float * values = prm.window_step > 0 ? f32_row(v, b * prm.window_step, h, 0) : f32_row(v, 0, h, b);
        // Output rows of one head, T_q apart: dst (dv, H, T_q, B).
        auto * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + h * dst->nb[1] + i0 * dst->nb[2] +
                                               b * dst->nb[3]);
        // Heads are interleaved in the output, so consecutive queries of one head lie `nb[2]`
        // bytes apart; the products must write only `dv` floats per row and leave the gap to other
        // heads.
        const blasint ldo = static_cast<blasint>(dst->nb[2] / sizeof(float));
        if (own && keys != transposed) {
            f32_transpose_avx512(t_kv, dk, keys, stride(k, 1), keys_t.data(), t_kv);
            transposed = keys;
        }
        if (own)
            f32_product_avx512(n, t_kv, dk, prm.scale, f32_row(q, i0, h, b), stride(q, 1), keys_t.data(), t_kv,
                               scores.data(), t_kv);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(n), static_cast<blasint>(t_kv),
                        static_cast<blasint>(dk), prm.scale, f32_row(q, i0, h, b), stride(q, 1), keys, stride(k, 1),
                        0.0f, scores.data(), static_cast<blasint>(t_kv));
        // The weights stay undivided here; their sums are kept for the output rows.
        for (int64_t i = 0; i < n; ++i)
            sums[static_cast<size_t>(i)] = softmax(scores.data() + i * t_kv, f32_row(mask, i0 + i, h, b), t_kv);
        if (own)
            f32_product_avx512(n, dv, t_kv, 1.0f, scores.data(), t_kv, values, stride(v, 1), out, ldo);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(dv),
                        static_cast<blasint>(t_kv), 1.0f, scores.data(), static_cast<blasint>(t_kv), values,
                        stride(v, 1), 0.0f, out, ldo);
        // Dividing after the product touches `dv` outputs per query instead of `t_kv` weights. A
        // fully masked query has sum 0 and takes the factor 0, which avoids a division by zero.
        for (int64_t i = 0; i < n; ++i) {
            const float sum = sums[static_cast<size_t>(i)], inv = sum > 0.0f ? 1.0f / sum : 0.0f;
            float * o = out + i * ldo;
            for (int64_t c = 0; c < dv; ++c) o[c] *= inv;
        }
        r += n;
    }
    // Puts back the calling thread's own setting, which other users of the library on this thread
    // may rely on.
    openblas_set_num_threads_local(previous);
}

}  // namespace

ggml_tensor * blas_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                             float scale, int64_t window_step) {
    // Values must be adjacent within a row, since the kernels load them as runs; only the spacing
    // between rows is free.
    for (const ggml_tensor * t : {q, k, v, mask}) GGML_ASSERT(t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float));
    GGML_ASSERT(ggml_is_contiguous(mask) && mask->ne[1] == q->ne[1] && mask->ne[2] == q->ne[2] &&
                mask->ne[3] == q->ne[3]);
    const int64_t t_kv = mask->ne[0];
    GGML_ASSERT(k->ne[0] == q->ne[0] && k->ne[1] == v->ne[1] && k->ne[2] == q->ne[2] && v->ne[2] == q->ne[2]);
    if (window_step > 0) {
        // The last window must end inside the sequence: 4 batches with step 50 and width 120 need
        // 3 × 50 + 120 = 270 frames.
        GGML_ASSERT(k->ne[3] == 1 && v->ne[3] == 1 && (q->ne[3] - 1) * window_step + t_kv <= k->ne[1]);
    } else {
        GGML_ASSERT(k->ne[1] == t_kv && k->ne[3] == q->ne[3] && v->ne[3] == q->ne[3]);
    }
    ggml_tensor * args[4] = {q, k, v, mask};
    // Block sizes follow each thread's share, hence the mark: 300 queries of one head go as 128,
    // 128 and 44 on one thread, but a share of 150 goes as 128 and 22.
    return mark_split_dependent(ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, 4,
                                               &compute, GGML_N_TASKS_MAX,
                                               to_op_word(Params{scale, static_cast<int32_t>(window_step)})));
}

}  // namespace sornak
