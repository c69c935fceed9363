#include "kernels/position_scores.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend/graph_compute.h"
#include "kernels/custom_op.h"

namespace sornak {
namespace {

// Queries multiplied together: each block reaches t_kv + kQueryBlock − 1 distances, so a larger
// block wastes more of its product on distances only some of its queries use.
constexpr int64_t kQueryBlock = 32;

struct Params {
    int32_t offset;
    float scale;
};

const float * mask_row(const ggml_tensor * m, int64_t i, int64_t b) {
    if (!m) return nullptr;
    const int64_t i1 = m->ne[1] == 1 ? 0 : i, i3 = m->ne[3] == 1 ? 0 : b;
    return f32_row(m, i1, 0, i3);
}

// Rows (i, h, b) of the result, i fastest, shared out by thread; each run of one head and batch in
// blocks of queries.
void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto prm = from_op_word<Params>(userdata);
    const ggml_tensor * p = dst->src[0];
    const ggml_tensor * q = dst->src[1];
    const ggml_tensor * masks[2] = {dst->src[2], dst->src[3]};
    const int64_t dk = p->ne[0], n_pos = p->ne[1], t_kv = dst->ne[0], t_q = dst->ne[1], n_heads = dst->ne[2];
    const int64_t rows = ggml_nrows(dst);
    const auto [r0, r1] = thread_share(rows, ith, nth);
    if (r0 >= r1) return;

    thread_local std::vector<float> products;
    products.resize(static_cast<size_t>(kQueryBlock * (t_kv + kQueryBlock - 1)));
    // The back end's threads share the work; the library must not start threads of its own.
    const int previous = openblas_set_num_threads_local(1);
    for (int64_t r = r0; r < r1;) {
        const int64_t i0 = r % t_q, hb = r / t_q, h = hb % n_heads, b = hb / n_heads;
        const int64_t i1 = std::min({t_q, i0 + kQueryBlock, i0 + (r1 - r)});
        // Distances reached by queries i0..i1−1, clipped to the table.
        const int64_t lo = std::max<int64_t>(0, prm.offset - (i1 - 1)),
                      hi = std::min<int64_t>(n_pos - 1, prm.offset + t_kv - 1 - i0);
        const int64_t width = hi - lo + 1;
        if (width > 0) {
            const auto * qb = reinterpret_cast<const float *>(static_cast<const char *>(q->data) + i0 * q->nb[1] +
                                                              h * q->nb[2] + b * q->nb[3]);
            const auto * pb =
                reinterpret_cast<const float *>(static_cast<const char *>(p->data) + lo * p->nb[1] + h * p->nb[2]);
            cblas_sgemm(
                CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(i1 - i0), static_cast<blasint>(width),
                static_cast<blasint>(dk), prm.scale, qb, static_cast<blasint>(q->nb[1] / sizeof(float)), pb,
                static_cast<blasint>(p->nb[1] / sizeof(float)), 0.0f, products.data(), static_cast<blasint>(width));
        }
        for (int64_t i = i0; i < i1; ++i) {
            // Key j reads distance offset + j − i: one contiguous run of this query's products.
            const int64_t j_lo = std::max<int64_t>(0, lo - prm.offset + i);
            const int64_t j_hi = std::min<int64_t>(t_kv - 1, hi - prm.offset + i);
            auto * row = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i * dst->nb[1] + h * dst->nb[2] +
                                                   b * dst->nb[3]);
            std::fill(row, row + t_kv, -INFINITY);
            if (j_lo <= j_hi) {
                const float * run = products.data() + (i - i0) * width + (prm.offset + j_lo - i - lo);
                std::copy(run, run + (j_hi - j_lo + 1), row + j_lo);
            }
            for (const ggml_tensor * m : masks)
                if (const float * mv = mask_row(m, i, b))
                    for (int64_t j = 0; j < t_kv; ++j) row[j] += prm.scale * mv[j];
        }
        r += i1 - i0;
    }
    openblas_set_num_threads_local(previous);
}

}  // namespace

ggml_tensor * shifted_position_mask(ggml_context * ctx, ggml_tensor * p, ggml_tensor * q, int64_t t_kv, int64_t offset,
                                    float scale, ggml_tensor * mask_a, ggml_tensor * mask_b) {
    GGML_ASSERT(p->type == GGML_TYPE_F32 && q->type == GGML_TYPE_F32 && p->ne[0] == q->ne[0] && p->ne[2] == q->ne[2]);
    GGML_ASSERT(p->nb[0] == sizeof(float) && q->nb[0] == sizeof(float));
    ggml_tensor * args[4] = {p, q, nullptr, nullptr};
    int n_args = 2;
    for (ggml_tensor * m : {mask_a, mask_b}) {
        if (!m) continue;
        GGML_ASSERT(m->type == GGML_TYPE_F32 && m->ne[0] == t_kv && m->nb[0] == sizeof(float) && m->ne[2] == 1);
        GGML_ASSERT((m->ne[1] == q->ne[1] || m->ne[1] == 1) && (m->ne[3] == q->ne[3] || m->ne[3] == 1));
        args[n_args++] = m;
    }
    return mark_split_dependent(ggml_custom_4d(ctx, GGML_TYPE_F32, t_kv, q->ne[1], q->ne[2], q->ne[3], args, n_args,
                                               &compute, GGML_N_TASKS_MAX,
                                               to_op_word(Params{static_cast<int32_t>(offset), scale})));
}

}  // namespace sornak
