/*
 * Runs ReLU, a sigmoid gate and a layer norm as custom graph operations whose rows are divided
 * among the back end's threads. The public functions only build nodes, first making the inputs'
 * rows dense F32; when the graph runs, each node's callback picks a row kernel, and for_my_rows
 * calls it on that thread's share of rows. Rows do not depend on each other, so threads need no
 * coordination. The AVX2 kernels repeat the scalar arithmetic and are chosen at run time.
 */
#include "kernels/threaded_activations.h"

#include <cmath>
#include <cstdint>

#include "core/cpu_features.h"
#include "kernels/avx2_math.h"
#include "kernels/custom_op.h"

namespace sornak {
namespace {

constexpr float kLayerNormEps = 1e-5f;  // as helpers' layer_norm takes it

// Rows (along ne1..ne3) of `dst`'s shape shared out by thread; `row` gets each row's index.
template <class Row>
void for_my_rows(const ggml_tensor * dst, int ith, int nth, Row row) {
    const auto [r0, r1] = thread_share(ggml_nrows(dst), ith, nth);
    // Unravels a flat row number with ne1 fastest: for ne1 = 3 and ne2 = 2, r = 10 becomes i1 = 1,
    // i2 = 1, i3 = 1.
    for (int64_t r = r0; r < r1; ++r) row(r % dst->ne[1], r / dst->ne[1] % dst->ne[2], r / (dst->ne[1] * dst->ne[2]));
}

void relu_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * in = f32_row(x, i1, i2, i3);
        float * out = f32_row(dst, i1, i2, i3);
        // A NaN fails the comparison and so comes out as 0.
        for (int64_t i = 0; i < dst->ne[0]; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
    });
}

void sigmoid_gate_row(const float * a, const float * g, int64_t n, float * out) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] * (1.0f / (1.0f + std::exp(-g[i])));
}

// Sums in double, as ggml's norm takes them.
void layer_norm_row(const float * in, int64_t n, const float * weight, const float * bias, float * out) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += in[i];
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    double squares = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // The deviation is taken and squared in float, and only the sum is double; sum_in_double
        // keeps the same order of rounding.
        const float v = in[i] - mean;
        squares += static_cast<double>(v * v);
    }
    // The epsilon sits inside the root, so a row with zero variance gets a finite scale of about
    // 316 instead of a division by zero.
    const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + kLayerNormEps);
    for (int64_t i = 0; i < n; ++i) {
        const float v = (in[i] - mean) * scale * weight[i];
        out[i] = bias ? v + bias[i] : v;
    }
}

#if defined(__x86_64__)
// The scalar rows' arithmetic eight lanes at a time.
SORNAK_AVX2_KERNEL void sigmoid_gate_row_avx2(const float * a, const float * g, int64_t n, float * out) {
    // XOR with -0.0 flips just the sign bit, which negates g for the exponential.
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = exp_ps(_mm256_xor_ps(_mm256_loadu_ps(g + i), sign));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_div_ps(one, _mm256_add_ps(one, e))));
    }
    // The last n % 8 values go through masked loads and stores, since a full vector would run past
    // the row's end and could overwrite a row another thread is writing. For n = 13, one full
    // vector is followed by five lanes.
    if (i < n) {
        const __m256i lanes = leading_lanes(n - i);
        const __m256 e = exp_ps(_mm256_xor_ps(_mm256_maskload_ps(g + i, lanes), sign));
        _mm256_maskstore_ps(out + i, lanes,
                            _mm256_mul_ps(_mm256_maskload_ps(a + i, lanes), _mm256_div_ps(one, _mm256_add_ps(one, e))));
    }
}

// Four float lanes widened to double per addition, in four running sums.
SORNAK_AVX2_KERNEL double sum_in_double(const float * x, int64_t n, float shift, bool squared) {
    // The shift is 0 for the plain sum and the row's mean for the squared deviations, so one loop
    // serves both passes of the layer norm.
    const __m256 m = _mm256_set1_ps(shift);
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Each half h of the 16 floats splits into two groups of four doubles with their own
        // accumulators, so no addition in a step waits for another.
        for (int h = 0; h < 2; ++h) {
            __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8 * h), m);
            if (squared) v = _mm256_mul_ps(v, v);
            acc[2 * h] = _mm256_add_pd(acc[2 * h], _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            acc[2 * h + 1] = _mm256_add_pd(acc[2 * h + 1], _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        }
    }
    // The sums are joined in a different order from the scalar loop's, so the double total can
    // differ in its last bits.
    double total = horizontal_sum_pd(_mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3])));
    for (; i < n; ++i) {
        const float v = x[i] - shift;
        total += static_cast<double>(squared ? v * v : v);
    }
    return total;
}

SORNAK_AVX2_KERNEL void layer_norm_row_avx2(const float * in, int64_t n, const float * weight, const float * bias,
                                            float * out) {
    const auto mean = static_cast<float>(sum_in_double(in, n, 0.0f, false) / static_cast<double>(n));
    // Needs the finished mean, hence a second pass over the row.
    const double squares = sum_in_double(in, n, mean, true);
    const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + kLayerNormEps);
    const __m256 m = _mm256_set1_ps(mean), s = _mm256_set1_ps(scale);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v =
            _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), s), _mm256_loadu_ps(weight + i));
        if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
        _mm256_storeu_ps(out + i, v);
    }
    // Up to seven leftover columns take the scalar formula.
    for (; i < n; ++i) {
        const float v = (in[i] - mean) * scale * weight[i];
        out[i] = bias ? v + bias[i] : v;
    }
}
#endif

void sigmoid_gate_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * g = dst->src[1];
#if defined(__x86_64__)
    // Both kernels share one signature, so the choice is made once per callback and not for each
    // row.
    const auto row_fn = cpu_runs_avx2_kernels() ? &sigmoid_gate_row_avx2 : &sigmoid_gate_row;
#else
    const auto row_fn = &sigmoid_gate_row;
#endif
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        row_fn(f32_row(a, i1, i2, i3), f32_row(g, i1, i2, i3), dst->ne[0], f32_row(dst, i1, i2, i3));
    });
}

void layer_norm_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    // Every row reads the same weight and bias arrays from their start with no stride, which holds
    // because threaded_layer_norm sends only dense vectors here.
    const auto * weight = static_cast<const float *>(dst->src[1]->data);
    const float * bias = dst->src[2] ? static_cast<const float *>(dst->src[2]->data) : nullptr;
#if defined(__x86_64__)
    const auto row_fn = cpu_runs_avx2_kernels() ? &layer_norm_row_avx2 : &layer_norm_row;
#else
    const auto row_fn = &layer_norm_row;
#endif
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        row_fn(f32_row(x, i1, i2, i3), dst->ne[0], weight, bias, f32_row(dst, i1, i2, i3));
    });
}

// Rows of F32 values one after another, however the rows themselves are laid out.
ggml_tensor * with_dense_rows(ggml_context * ctx, ggml_tensor * t) {
    if (t->type != GGML_TYPE_F32) return ggml_cast(ctx, t, GGML_TYPE_F32);
    // Only the spacing within a row matters: a view with gaps between its rows passes through
    // uncopied, while a transposed one, whose neighbouring elements lie further apart, is copied.
    return t->nb[0] == sizeof(float) ? t : ggml_cont(ctx, t);
}

}  // namespace

ggml_tensor * threaded_relu(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * args[1] = {with_dense_rows(ctx, x)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, &relu_rows,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * threaded_sigmoid_gate(ggml_context * ctx, ggml_tensor * a, ggml_tensor * g) {
    // The gate reads a and g at the same row and column, with no broadcasting.
    GGML_ASSERT(ggml_are_same_shape(a, g));
    ggml_tensor * args[2] = {with_dense_rows(ctx, a), with_dense_rows(ctx, g)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 2, &sigmoid_gate_rows,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * threaded_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    const int64_t n = x->ne[0];
    // A weight or bias the pass cannot read as one array takes ggml's three operations instead.
    if (!dense_f32(weight, n) || (bias && !dense_f32(bias, n))) {
        // Uses the same epsilon as the single pass, so both routes normalise alike.
        ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, kLayerNormEps), weight);
        return bias ? ggml_add(ctx, y, bias) : y;
    }
    ggml_tensor * args[3] = {with_dense_rows(ctx, x), weight, bias};
    // Passing two arguments leaves src[2] null, which layer_norm_rows takes to mean no bias.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias ? 3 : 2,
                          &layer_norm_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace sornak
