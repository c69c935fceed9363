/*
 * Runs ReLU, a sigmoid gate and layer normalisation as ggml custom operations whose rows are
 * divided among the threads. The public builders first make the inputs dense F32 along a row, then
 * create a node whose callback reads its operands from dst->src in the order of args. The
 * callbacks share no mutable state: a thread writes just the output rows of its own share.
 */
#include "graph/threaded_activations.h"

#include <cmath>
#include <cstdint>

#include "graph/custom_op.h"
#include "graph/helpers.h"

namespace sornak {
namespace {

constexpr float kLayerNormEps = 1e-5f;  // as helpers' layer_norm takes it

// Rows (along ne1..ne3) of `dst`'s shape shared out by thread; `row` gets each row's index.
template <class Row>
void for_my_rows(const ggml_tensor * dst, int ith, int nth, Row row) {
    const auto [r0, r1] = thread_share(ggml_nrows(dst), ith, nth);
    // Splits the flat row number into indices: with ne1 = 4 and ne2 = 3, row 17 is i1 = 1, i2 = 1,
    // i3 = 1, as 1 + 4 + 12 = 17.
    for (int64_t r = r0; r < r1; ++r) row(r % dst->ne[1], r / dst->ne[1] % dst->ne[2], r / (dst->ne[1] * dst->ne[2]));
}

void relu_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * in = f32_row(x, i1, i2, i3);
        float * out = f32_row(dst, i1, i2, i3);
        // The comparison is false for NaN, so a NaN input comes out as 0.
        for (int64_t i = 0; i < dst->ne[0]; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
    });
}

void sigmoid_gate_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * g = dst->src[1];
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * av = f32_row(a, i1, i2, i3);
        const float * gv = f32_row(g, i1, i2, i3);
        float * out = f32_row(dst, i1, i2, i3);
        // A strongly negative gate such as −100 overflows exp to infinity, and the quotient then
        // becomes 0, so a finite input yields 0 and not NaN.
        for (int64_t i = 0; i < dst->ne[0]; ++i) out[i] = av[i] * (1.0f / (1.0f + std::exp(-gv[i])));
    });
}

void layer_norm_rows(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const auto * weight = static_cast<const float *>(dst->src[1]->data);
    // src[2] stays null when the node was created with two arguments, which is how a missing bias
    // reaches this callback.
    const float * bias = dst->src[2] ? static_cast<const float *>(dst->src[2]->data) : nullptr;
    const int64_t n = dst->ne[0];
    for_my_rows(dst, ith, nth, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * in = f32_row(x, i1, i2, i3);
        float * out = f32_row(dst, i1, i2, i3);
        // Sums in double, as ggml's norm takes them.
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += in[i];
        const auto mean = static_cast<float>(sum / static_cast<double>(n));
        double squares = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const float v = in[i] - mean;
            squares += static_cast<double>(v * v);
        }
        // The variance divides by n, not n − 1: the row {1, 3} has mean 2 and variance 1, giving
        // about −1 and 1 before weight and bias. The epsilon keeps the scale finite for a constant
        // row.
        const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + kLayerNormEps);
        for (int64_t i = 0; i < n; ++i) {
            const float v = (in[i] - mean) * scale * weight[i];
            out[i] = bias ? v + bias[i] : v;
        }
    });
}

// Rows of F32 values one after another, however the rows themselves are laid out.
ggml_tensor * with_dense_rows(ggml_context * ctx, ggml_tensor * t) {
    if (t->type != GGML_TYPE_F32) return ggml_cast(ctx, t, GGML_TYPE_F32);
    // Checking nb[0] is enough because the callbacks locate rows by index; a view with gaps
    // between its rows passes without a copy.
    return t->nb[0] == sizeof(float) ? t : ggml_cont(ctx, t);
}

}  // namespace

ggml_tensor * threaded_relu(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * args[1] = {with_dense_rows(ctx, x)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, &relu_rows,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * threaded_sigmoid_gate(ggml_context * ctx, ggml_tensor * a, ggml_tensor * g) {
    // The callback uses the same indices for both inputs, so the gate cannot be broadcast.
    GGML_ASSERT(ggml_are_same_shape(a, g));
    ggml_tensor * args[2] = {with_dense_rows(ctx, a), with_dense_rows(ctx, g)};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 2, &sigmoid_gate_rows,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * threaded_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    const int64_t n = x->ne[0];
    // The callback reads weight and bias as n plain floats straight from their data; other layouts
    // or types take the ordinary graph version instead.
    if (!dense_f32(weight, n) || (bias && !dense_f32(bias, n))) return layer_norm(ctx, x, weight, bias);
    ggml_tensor * args[3] = {with_dense_rows(ctx, x), weight, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias ? 3 : 2,
                          &layer_norm_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace sornak
