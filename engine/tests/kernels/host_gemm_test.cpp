// The host-library product against a direct double-precision loop, over uneven output widths,
// idle threads, batches and reshaped weights; and the conditions under which it is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "kernels/host_gemm.h"

namespace sornak::test {
namespace {

using HostGemmTest = GraphTest;

// The weight's values stay in `wv`, and the reference is summed from them directly, so it depends
// on neither ggml's product nor the host library.
TEST_F(HostGemmTest, MatchesADirectProduct) {
    struct Case {
        const char * what;
        int64_t k, n, m, b;
        int threads;
        // Both shapes keep the elements in the same order, so `wv` is indexed alike for either.
        bool reshaped;  // the weight as the conformer stores it, (1, K, N), reshaped to 2-D
    };
    const Case cases[] = {
        {"output rows not whole blocks, more threads than blocks", 64, 40, 7, 1, 4, false},
        {"batch of two, three threads", 96, 256, 13, 2, 3, false},
        {"one output row, one thread", 32, 1, 5, 1, 1, false},
        {"reshaped pointwise weight", 48, 96, 9, 1, 4, true},
    };
    uint64_t seed = 1;
    for (const Case & c : cases) {
        const std::vector<float> wv = random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f);
        CpuWeight w(GGML_TYPE_F32, c.reshaped ? std::vector<int64_t>{1, c.k, c.n} : std::vector<int64_t>{c.k, c.n}, wv);
        GraphRun g;
        const Tensor x = rand(g, {c.k, c.m, c.b});
        ggml_tensor * weight = c.reshaped ? ggml_reshape_2d(g.ctx(), w.t, c.k, c.n) : w.t;
        // Asserted before the product is built, so a case that failed the conditions could not go
        // on to the comparison. The reshaped case also shows that a weight seen through a view is
        // accepted.
        ASSERT_TRUE(host_gemm_applies(weight, x)) << c.what;
        ggml_tensor * y = host_gemm(g.ctx(), weight, x);
        ASSERT_EQ(y->ne[0], c.n) << c.what;
        ASSERT_EQ(y->ne[1], c.m) << c.what;
        ASSERT_EQ(y->ne[2], c.b) << c.what;
        ASSERT_TRUE(g.compute({y}, c.threads)) << c.what;

        std::vector<float> ref(static_cast<size_t>(c.n * c.m * c.b));
        // Batches lie one after another, so all m * b rows are walked as one run.
        for (int64_t r = 0; r < c.m * c.b; ++r)
            for (int64_t o = 0; o < c.n; ++o) {
                // Summing in double keeps the reference's own rounding far below the 1e-5
                // tolerance.
                double s = 0;
                for (int64_t i = 0; i < c.k; ++i)
                    s += static_cast<double>(wv[static_cast<size_t>(o * c.k + i)]) *
                         x.v[static_cast<size_t>(r * c.k + i)];
                ref[static_cast<size_t>(r * c.n + o)] = static_cast<float>(s);
            }
        expect_close(g.read(y), ref, 1e-5f, 1e-5f, c.what);
    }
}

// Each refusal departs from the accepted pair (f32, x) in one respect, so it points to a single
// condition.
TEST_F(HostGemmTest, TakenOnlyForF32WeightsInCpuMemoryAndContiguousRows) {
    CpuWeight f32(GGML_TYPE_F32, {32, 16});
    CpuWeight f16(GGML_TYPE_F16, {32, 16});
    GraphRun g;
    // This is a graph input without a buffer too, yet the first check accepts it: only the weight
    // needs one.
    const Tensor x = rand(g, {32, 6});
    const Tensor narrow = rand(g, {16, 6});
    const Tensor unallocated = rand(g, {32, 16});  // a graph input: no buffer while the graph is built
    // Transposing (6, 32) gives x's shape, (32, 6), but neighbouring elements of a row are six
    // floats apart, so only the strides can cause the refusal.
    ggml_tensor * strided = ggml_transpose(g.ctx(), rand(g, {6, 32}));
    EXPECT_TRUE(host_gemm_applies(f32, x));
    EXPECT_FALSE(host_gemm_applies(f16, x)) << "F16 weight";
    EXPECT_FALSE(host_gemm_applies(unallocated, x)) << "weight without a buffer";
    EXPECT_FALSE(host_gemm_applies(f32, narrow)) << "rows narrower than the weight's";
    EXPECT_FALSE(host_gemm_applies(f32, strided)) << "rows not contiguous";
    // A null weight has to be answered with false, not dereferenced.
    EXPECT_FALSE(host_gemm_applies(nullptr, x));
}

}  // namespace
}  // namespace sornak::test
