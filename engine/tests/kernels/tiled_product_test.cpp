// The tiled products against numpy references written from the formats (a Q4_K, Q6_K or Q8_0
// matrix's raw bytes dequantised and the rows quantised to int8 per 256 columns; an F16 matrix's
// values in float64), and beside ggml's own product on the stored matrix, on each int8 path the
// processor runs.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "graph/graph_fixture.h"
#include "graph/helpers.h"
#include "kernels/int8_kernels.h"
#include "kernels/tiled_matrix.h"
#include "kernels/tiled_product.h"

namespace sornak::test {
namespace {

const std::string kKquantRef = SORNAK_TEST_PYTHON_DIR "/kquant_ref.py";

std::vector<float> raw_bytes(const ggml_tensor * w) {
    const auto * p = static_cast<const uint8_t *>(w->data);
    return std::vector<float>(p, p + ggml_nbytes(w));
}

std::vector<float> f16_values(const ggml_tensor * w) {
    const auto * p = static_cast<const ggml_fp16_t *>(w->data);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(w)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp16_to_fp32(p[i]);
    return v;
}

// Every case on one int8 path (the F16 cases take their own kernels whatever the path).
class TiledProductTest : public GraphTest, public ::testing::WithParamInterface<Int8Path> {
  protected:
    void SetUp() override {
        if (!cpu_runs_avx2_kernels()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
        if (!cpu_runs_int8_path(GetParam()))
            GTEST_SKIP() << "not run: this processor lacks the " << int8_path_name(GetParam()) << " path";
        path_.emplace(GetParam());
    }
    void TearDown() override { path_.reset(); }

  private:
    std::optional<ScopedInt8Path> path_;
};

struct Case {
    const char * what;
    ggml_type type;
    int64_t k, n, m, b;
    int threads;
    bool transposed_rows = false;  // x reaches the product as a transposed view
    bool extreme = false;          // non-negative weights, rows at full scale: the 16-bit sums at their largest;
                                   // Q8_0: every other block's values at −128 as well
    bool bias = false;
    bool pointwise_shape = false;  // the weight stored as (1, K, N), as a pointwise convolution's
    float residual = 0.0f;         // > 0: a residual plus this scale times the product
};

TEST_P(TiledProductTest, MatchesTheFormatsReferenceAndGgmlsProduct) {
    ASSERT_EQ(int8_path(), GetParam());
    const Case cases[] = {
        {"Q4_K: one super-block, one block of rows, one row", GGML_TYPE_Q4_K, 256, 16, 1, 1, 1},
        {"Q4_K: a full tile and a tail of three, three threads", GGML_TYPE_Q4_K, 512, 48, 7, 1, 3},
        {"Q4_K: rows past one panel, more threads than blocks", GGML_TYPE_Q4_K, 1024, 32, 200, 1, 6},
        {"Q4_K: a batch of two, with a bias", GGML_TYPE_Q4_K, 768, 64, 5, 2, 4, false, false, true},
        {"Q4_K: rows as a transposed view", GGML_TYPE_Q4_K, 256, 32, 9, 1, 2, true},
        {"Q4_K: largest partial sums", GGML_TYPE_Q4_K, 512, 16, 6, 1, 2, false, true},
        {"Q6_K: a full tile and a tail of three, three threads", GGML_TYPE_Q6_K, 512, 48, 7, 1, 3},
        {"Q6_K: a batch of two, with a bias, a panel's worth", GGML_TYPE_Q6_K, 1024, 32, 90, 2, 4, false, false, true},
        {"Q6_K: largest partial sums", GGML_TYPE_Q6_K, 256, 16, 6, 1, 2, false, true},
        {"F16: odd columns, a tail of one", GGML_TYPE_F16, 37, 32, 7, 1, 3},
        {"F16: pointwise shape, rows past one panel, bias", GGML_TYPE_F16, 1024, 48, 130, 1, 5, false, false, true,
         true},
        {"F16: a batch of two, a transposed view", GGML_TYPE_F16, 64, 16, 11, 1, 2, true},
        {"Q4_K: half-step residual with a bias", GGML_TYPE_Q4_K, 512, 32, 9, 2, 3, false, false, true, false, 0.5f},
        {"F16: whole residual", GGML_TYPE_F16, 48, 32, 5, 1, 2, false, false, false, false, 1.0f},
        {"Q6_K: a quarter-scaled residual", GGML_TYPE_Q6_K, 256, 16, 5, 1, 2, false, false, true, false, 0.25f},
        {"Q8_0: one super-block, one block of rows, one row", GGML_TYPE_Q8_0, 256, 16, 1, 1, 1},
        {"Q8_0: a full tile and a tail of three, three threads", GGML_TYPE_Q8_0, 512, 48, 7, 1, 3},
        {"Q8_0: rows past one panel, whole AMX calls and a tail", GGML_TYPE_Q8_0, 1024, 32, 200, 1, 6},
        {"Q8_0: a batch of two, with a bias", GGML_TYPE_Q8_0, 768, 64, 17, 2, 4, false, false, true},
        {"Q8_0: largest partial sums of either sign", GGML_TYPE_Q8_0, 512, 32, 33, 1, 2, false, true},
        {"Q8_0: half-step residual, rows as a transposed view", GGML_TYPE_Q8_0, 256, 32, 9, 1, 3, true, false, false,
         false, 0.5f},
        {"Q4_K: a pair of blocks and one more, 40 rows, half-step residual with a bias", GGML_TYPE_Q4_K, 512, 48, 40, 1,
         3, false, false, true, false, 0.5f},
        {"Q6_K: three groups of rows and a tail, whole residual", GGML_TYPE_Q6_K, 256, 32, 70, 1, 4, false, false,
         false, false, 1.0f},
        {"F16: odd columns, a group of rows and a tail", GGML_TYPE_F16, 37, 32, 45, 1, 2},
        {"F16: a pair of blocks and one more over panels of rows, half-step residual with a bias", GGML_TYPE_F16, 1024,
         48, 130, 1, 1, false, false, true, false, 0.5f},
    };
    uint64_t seed = 40;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> wv = random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f);
        std::vector<float> xv = random_values(static_cast<size_t>(c.k * c.m * c.b), ++seed, 1.0f);
        const std::vector<float> bv = random_values(static_cast<size_t>(c.n), ++seed, 0.5f);
        if (c.extreme) {
            for (float & v : wv) v = v + 0.5f;  // 0 … 1: quantised values reach 15 with a zero minimum
            for (float & v : xv) v = 1.0f;      // every activation quantises to 127
        }
        // One all-zero row: its outputs must be the bias alone.
        std::fill(xv.begin(), xv.begin() + c.k, 0.0f);
        CpuWeight w(c.type, c.pointwise_shape ? std::vector<int64_t>{1, c.k, c.n} : std::vector<int64_t>{c.k, c.n}, wv);
        if (c.extreme && c.type == GGML_TYPE_Q8_0) set_q8_0_values(w.t, 2, -128);
        ASSERT_NE(tiling_for(w.t), TiledFormat::kNone);
        TiledWeight tiled(w.t);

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
        ggml_tensor * bias = c.bias ? with(g, {c.n}, bv).t : nullptr;
        const std::vector<float> rv = random_values(static_cast<size_t>(c.n * c.m * c.b), ++seed, 2.0f);
        ggml_tensor * residual = c.residual > 0 ? with(g, {c.n, c.m, c.b}, rv).t : nullptr;
        ggml_tensor * y = c.residual > 0 ? tiled_product(g.ctx(), tiled.t, x, bias, residual, c.residual)
                                         : linear(g.ctx(), tiled.t, bias, x);
        ggml_tensor * stored = linear(g.ctx(), ggml_reshape_2d(g.ctx(), w.t, c.k, c.n), bias, ggml_cont(g.ctx(), x));
        if (residual) stored = ggml_add(g.ctx(), residual, ggml_scale(g.ctx(), stored, c.residual));
        ASSERT_EQ(y->ne[0], c.n);
        ASSERT_EQ(ggml_nelements(y), c.n * c.m * c.b);
        ASSERT_TRUE(g.compute({y, stored}, c.threads));

        const std::string shape = std::to_string(c.n) + ", " + std::to_string(c.k);
        const bool f16 = c.type == GGML_TYPE_F16;
        const std::string kind = "'" + std::string(ggml_type_name(c.type)) + "', " + shape;
        const std::string product = f16 ? "inputs['x'].astype(np.float64) @ inputs['w'].reshape(" + shape + ").T"
                                        : "ref.product(inputs['w'], " + kind + ", inputs['x'])";
        const std::map<std::string, Array> inputs = {
            {"w",
             f16 ? arr({c.n * c.k}, f16_values(w.t)) : arr({static_cast<int64_t>(ggml_nbytes(w.t))}, raw_bytes(w.t))},
            {"x", arr({c.m * c.b, c.k}, xv)},
            {"b", arr({c.n}, c.bias ? bv : std::vector<float>(static_cast<size_t>(c.n), 0.0f))},
            {"r", arr({c.m * c.b, c.n}, c.residual > 0 ? rv : std::vector<float>(rv.size(), 0.0f))}};
        const std::string scale = std::to_string(c.residual > 0 ? c.residual : 1.0f);
        const auto ref = run_numpy(
            "import numpy as np\noutputs['y'] = inputs['r'] + " + scale + " * (" + product + " + inputs['b'])", inputs,
            kKquantRef);
        const std::vector<float> out = g.read(y);
        expect_close(out, ref.at("y").data, 2e-4f, 2e-5f, c.what);
        if (c.residual == 0) {
            for (int64_t i = 0; i < c.n; ++i)
                EXPECT_EQ(out[static_cast<size_t>(i)], c.bias ? bv[static_cast<size_t>(i)] : 0.0f) << "zero row";
        }
        // ggml quantises the rows its own way (per 256 columns to int8 for Q4_K and Q6_K, per 32 for
        // Q8_0, to F16 for an F16 matrix); the two agree to that rounding, for Q8_0 to the rounding of
        // the rows per 256 columns against per 32.
        const float per_super_block = c.type == GGML_TYPE_Q8_0 ? 0.04f : 0.02f;
        const float tol = f16 ? 5e-3f : per_super_block * static_cast<float>(std::max<int64_t>(1, c.k / 256));
        expect_close(out, g.read(stored), tol, 0.01f, std::string(c.what) + ", ggml");
    }
}

// The products' threads take their work from a counter (the int8 ones' carried by the quantised
// rows, the F16 one's a node of its own): a graph computed again, with new rows and another
// thread count, must compute every piece again.
TEST_P(TiledProductTest, AGraphComputedAgainTakesItsNewRows) {
    struct Again {
        const char * what;
        ggml_type type;
        int64_t k, n, m;
        int first_threads, second_threads;
    };
    const Again cases[] = {
        {"Q8_0: more threads than pieces, then one", GGML_TYPE_Q8_0, 256, 32, 5, 8, 1},
        {"Q4_K: panels of rows, three threads then seven", GGML_TYPE_Q4_K, 1024, 64, 300, 3, 7},
        {"F16: panels of rows, more threads than pieces then two", GGML_TYPE_F16, 1024, 32, 100, 9, 2},
    };
    uint64_t seed = 90;
    for (const Again & c : cases) {
        SCOPED_TRACE(c.what);
        CpuWeight w(c.type, {c.k, c.n}, random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f));
        TiledWeight tiled(w.t);
        const auto product_of = [&](const std::vector<float> & rows, int threads) {
            GraphRun g;
            ggml_tensor * y = tiled_product(g.ctx(), tiled.t, with(g, {c.k, c.m}, rows).t);
            EXPECT_TRUE(g.compute({y}, threads));
            return g.read(y);
        };
        const std::vector<float> first = random_values(static_cast<size_t>(c.k * c.m), ++seed, 1.0f);
        const std::vector<float> second = random_values(first.size(), ++seed, 1.0f);
        GraphRun g;
        ggml_tensor * x = g.input(GGML_TYPE_F32, {c.k, c.m}, first);
        ggml_tensor * y = tiled_product(g.ctx(), tiled.t, x);
        ASSERT_TRUE(g.compute({y}, c.first_threads));
        EXPECT_EQ(g.read(y), product_of(first, 1));
        g.set(x, second);
        ASSERT_TRUE(g.compute_graph(g.graph(), c.second_threads));
        EXPECT_EQ(g.read(y), product_of(second, 2));
    }
}

std::string path_label(const ::testing::TestParamInfo<Int8Path> & info) {
    std::string name = int8_path_name(info.param);
    for (char & c : name)
        if (c == ' ' || c == '-') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Int8Paths, TiledProductTest, ::testing::ValuesIn(kInt8Paths), path_label);

}  // namespace
}  // namespace sornak::test
