// The CPU attention against a direct double-precision softmax over every query: heads, batches,
// uneven thread shares, keys and values read as overlapping windows of one sequence, and a query
// whose keys are all masked; through the host library's products and, where the processor has
// them, the engine's 512-bit ones.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/blas_attention.h"
#include "graph/graph_fixture.h"
#include "kernels/int8_kernels.h"

namespace sornak::test {
namespace {

using BlasAttentionTest = GraphTest;

// The cases fill this by position; the last two fields default to separate keys and values per
// batch and no blocked query.
struct Case {
    const char * what;
    int64_t dk, t_q, t_kv, heads, batch;
    int threads;
    int64_t stride = 0;  // > 0: keys and values are windows of t_kv frames, `stride` frames apart
    bool blocked_query = false;
};

// Every case runs on each path the processor supports, against a reference computed here in double
// precision.
TEST_F(BlasAttentionTest, MatchesADirectSoftmax) {
    const Case cases[] = {
        {"more queries than one block, three threads", 16, 300, 23, 2, 1, 3},
        {"batch of two, threads sharing heads unevenly", 8, 9, 40, 3, 2, 4},
        {"overlapping windows of one sequence", 8, 6, 12, 2, 3, 2, 5},
        {"a query with every key masked gets zeros", 8, 5, 7, 2, 1, 2, 0, true},
        {"query blocks and keys past 128, a head changing within a share", 64, 130, 150, 2, 1, 3},
    };
    const float scale = 0.3f;
    for (const Int8Path path : {Int8Path::kAvx2, Int8Path::kAvx512Vnni}) {
        if (!cpu_runs_int8_path(path)) continue;
        // Lives until the end of this iteration, so every compute below runs while the path is
        // selected.
        const ScopedInt8Path chosen(path);
        for (const Case & c : cases) {
            const std::string what = std::string(c.what) + " (" + int8_path_name(path) + " path)";
            GraphRun g;
            // A row of the key and value tensors holds all heads side by side, so head h starts at
            // column h · dk.
            const int64_t d = c.dk * c.heads;
            // Keys and values as views of rows of D: frame f of batch b at row b · step + f.
            const int64_t step = c.stride > 0 ? c.stride : c.t_kv, rows = c.t_kv * c.batch;
            const Tensor q = rand(g, {c.dk, c.t_q, c.heads, c.batch}, 1.0f);
            const Tensor kb = rand(g, {d, rows}, 1.0f);
            const Tensor vb = rand(g, {d, rows}, 1.0f);
            std::vector<float> mv = random_values(static_cast<size_t>(c.t_kv * c.t_q * c.heads * c.batch), 7, 2.0f);
            // Blocks query 2 of the first head in the first batch: with 7 keys that is entries 14
            // to 20. The other queries keep finite masks.
            if (c.blocked_query)
                for (int64_t j = 0; j < c.t_kv; ++j) mv[static_cast<size_t>(2 * c.t_kv + j)] = -INFINITY;
            const Tensor mask = with(g, {c.t_kv, c.t_q, c.heads, c.batch}, mv);
            // Splits the heads without copying: frames are d floats apart and heads dk floats
            // apart. With a stride the view covers all rows as a single batch, and the stride
            // passed to blas_attention tells it where each window begins.
            auto heads = [&](ggml_tensor * base) {
                const size_t es = sizeof(float);
                if (c.stride > 0) return ggml_view_4d(g.ctx(), base, c.dk, rows, c.heads, 1, d * es, c.dk * es, 0, 0);
                return ggml_view_4d(g.ctx(), base, c.dk, c.t_kv, c.heads, c.batch, d * es, c.dk * es, step * d * es, 0);
            };
            ggml_tensor * y = blas_attention(g.ctx(), q, heads(kb), heads(vb), mask, scale, c.stride);
            ASSERT_TRUE(g.compute({y}, c.threads)) << what;

            // Starts at zero, which is the expected result for a query whose keys are all masked.
            std::vector<float> ref(static_cast<size_t>(c.dk * c.heads * c.t_q * c.batch));
            for (int64_t b = 0; b < c.batch; ++b)
                for (int64_t h = 0; h < c.heads; ++h)
                    for (int64_t i = 0; i < c.t_q; ++i) {
                        // Serves both layouts through `step`: with a stride of 5, batch 2 reads
                        // from row 10, overlapping the windows before it.
                        auto at = [&](const std::vector<float> & base, int64_t j, int64_t k) {
                            return static_cast<double>(base[static_cast<size_t>((b * step + j) * d + h * c.dk + k)]);
                        };
                        std::vector<double> s(static_cast<size_t>(c.t_kv));
                        double top = -INFINITY;
                        for (int64_t j = 0; j < c.t_kv; ++j) {
                            double dot = 0;
                            for (int64_t k = 0; k < c.dk; ++k)
                                dot += q.v[static_cast<size_t>(((b * c.heads + h) * c.t_q + i) * c.dk + k)] *
                                       at(kb.v, j, k);
                            // The scale applies to the dot product only; the mask is added
                            // unscaled.
                            s[static_cast<size_t>(j)] =
                                scale * dot + mv[static_cast<size_t>(((b * c.heads + h) * c.t_q + i) * c.t_kv + j)];
                            top = std::max(top, s[static_cast<size_t>(j)]);
                        }
                        // Going on would compute −∞ − (−∞), which is NaN; skipping leaves the
                        // zeros in place.
                        if (top == -INFINITY) continue;
                        double sum = 0;
                        // Subtracting the maximum makes the largest weight 1, so the exponentials
                        // cannot overflow and the sum is never zero. The weights stay
                        // unnormalised, and the division by the sum follows below.
                        for (double & e : s) sum += (e = std::exp(e - top));
                        for (int64_t k = 0; k < c.dk; ++k) {
                            double o = 0;
                            for (int64_t j = 0; j < c.t_kv; ++j) o += s[static_cast<size_t>(j)] * at(vb.v, j, k);
                            // The output places a query's heads next to each other, whereas q
                            // stores all queries of one head together, so h and i swap places in
                            // the index.
                            ref[static_cast<size_t>(((b * c.t_q + i) * c.heads + h) * c.dk + k)] =
                                static_cast<float>(o / sum);
                        }
                    }
            expect_close(g.read(y), ref, 1e-5f, 1e-5f, what.c_str());
        }
    }
}

}  // namespace
}  // namespace sornak::test
