// The tiled Q4_K product against a numpy reference written from the Q4_K format (the matrix's raw
// bytes dequantised, the rows quantised to int8 per 256 columns), and beside ggml's own product on
// the stored matrix; the tiling of a model's matrices at load.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "graph/helpers.h"
#include "graph/q4k_tiles.h"

namespace sornak::test {
namespace {

const std::string kQ4kRef = SORNAK_TEST_PYTHON_DIR "/q4k_ref.py";

std::vector<float> raw_bytes(const ggml_tensor * w) {
    const auto * p = static_cast<const uint8_t *>(w->data);
    return std::vector<float>(p, p + ggml_nbytes(w));
}

class Q4kProductTest : public GraphTest {
  protected:
    void SetUp() override {
        if (!q4k_tiles_supported()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    }
};

TEST_F(Q4kProductTest, MatchesTheFormatsReferenceAndGgmlsProduct) {
    struct Case {
        const char * what;
        int64_t k, n, m, b;
        int threads;
        bool transposed_rows;  // x reaches the product as a transposed view
        bool extreme;          // non-negative weights and rows at full scale: the 16-bit sums at their largest
    };
    const Case cases[] = {
        {"one super-block, one block of rows, one row", 256, 16, 1, 1, 1, false, false},
        {"a full tile and a tail of three, three threads", 512, 48, 7, 1, 3, false, false},
        {"rows past one panel, more threads than blocks", 1024, 32, 200, 1, 6, false, false},
        {"a batch of two", 768, 64, 5, 2, 4, false, false},
        {"rows as a transposed view", 256, 32, 9, 1, 2, true, false},
        {"largest partial sums", 512, 16, 6, 1, 2, false, true},
    };
    uint64_t seed = 40;
    for (const Case & c : cases) {
        std::vector<float> wv = random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f);
        std::vector<float> xv = random_values(static_cast<size_t>(c.k * c.m * c.b), ++seed, 1.0f);
        if (c.extreme) {
            for (float & v : wv) v = v + 0.5f;  // 0 … 1: quantised values reach 15 with a zero minimum
            for (float & v : xv) v = 1.0f;      // every activation quantises to 127
        }
        // One all-zero row: its scale is zero, its outputs must be too.
        std::fill(xv.begin(), xv.begin() + c.k, 0.0f);
        CpuWeight w(GGML_TYPE_Q4_K, {c.k, c.n}, wv);
        TiledWeight tiled(w.t);
        ASSERT_TRUE(q4k_is_tiled(tiled.t));

        GraphRun g;
        ggml_tensor * x = nullptr;
        if (c.transposed_rows) {
            std::vector<float> xt(xv.size());
            for (int64_t r = 0; r < c.m; ++r)
                for (int64_t i = 0; i < c.k; ++i)
                    xt[static_cast<size_t>(i * c.m + r)] = xv[static_cast<size_t>(r * c.k + i)];
            x = ggml_transpose(g.ctx(), with(g, {c.m, c.k}, xt).t);
        } else {
            x = with(g, {c.k, c.m, c.b}, xv).t;
        }
        ggml_tensor * y = linear(g.ctx(), tiled.t, nullptr, x);
        ggml_tensor * stored = ggml_mul_mat(g.ctx(), w.t, ggml_cont(g.ctx(), x));
        ASSERT_EQ(y->ne[0], c.n) << c.what;
        ASSERT_EQ(ggml_nelements(y), c.n * c.m * c.b) << c.what;
        ASSERT_TRUE(g.compute({y, stored}, c.threads)) << c.what;

        const auto ref = run_numpy(
            "outputs['y'] = ref.product(inputs['w'], " + std::to_string(c.n) + ", " + std::to_string(c.k) +
                ", inputs['x'])",
            {{"w", arr({static_cast<int64_t>(ggml_nbytes(w.t))}, raw_bytes(w.t))}, {"x", arr({c.m * c.b, c.k}, xv)}},
            kQ4kRef);
        const std::vector<float> out = g.read(y);
        expect_close(out, ref.at("y").data, 2e-4f, 2e-5f, c.what);
        for (int64_t i = 0; i < c.n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f) << c.what << ": zero row";
        // ggml quantises the rows its own way; the two agree to that rounding.
        expect_close(out, g.read(stored), 0.02f * static_cast<float>(c.k / 256), 0.01f, std::string(c.what) + ", ggml");
    }
}

}  // namespace
}  // namespace sornak::test
