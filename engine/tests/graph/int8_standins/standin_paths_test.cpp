// The AVX-VNNI, AVX-512 VNNI and AMX-INT8 tile products, built from their own sources over
// portable stand-ins of the instructions, against the numpy reference written from the formats and against
// the AVX2 kernels: those paths' arithmetic and layout are checked on processors without them
// (tiled_product_test.cpp runs the real instructions where the processor has them).
#ifdef SORNAK_INT8_STANDINS

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "graph/graph_fixture.h"
#include "graph/int8_kernels.h"
#include "graph/int8_standins/standin_paths.h"
#include "graph/tiled_matrix.h"

namespace sornak::test {
namespace {

const std::string kKquantRef = SORNAK_TEST_PYTHON_DIR "/kquant_ref.py";

struct Case {
    const char * what;
    ggml_type type;
    int64_t k, n, m;
    bool extreme = false;  // non-negative weights, rows at full scale: the sums at their largest
};

// y (m, n) = x · wᵀ through one path's tile product, every 16-row block and group of up to
// `per_call` rows, as the tiled product walks them.
std::vector<float> tile_product(int8_standins::TileProduct product, int per_call, const TiledWeight & w, int64_t k,
                                int64_t n, const std::vector<float> & x, int64_t m) {
    const size_t stride = int8_activation_row_bytes(k);
    std::vector<uint8_t> qx(stride * static_cast<size_t>(m) + 64);
    int8_quantize_rows(x.data(), k, k, m, qx.data());
    std::vector<float> y(static_cast<size_t>(m * n), -1.0f);
    const auto * weights = static_cast<const uint8_t *>(w.t->data);
    for (int64_t block = 0; block < n / kTileRows; ++block)
        for (int64_t r0 = 0; r0 < m; r0 += per_call) {
            const int rows = static_cast<int>(std::min<int64_t>(per_call, m - r0));
            product(weights + static_cast<size_t>(block) * w.t->nb[1], k, qx.data() + static_cast<size_t>(r0) * stride,
                    stride, rows, y.data() + r0 * n + block * kTileRows, n);
        }
    return y;
}

TEST(Int8StandinPaths, TileProductsMatchTheFormatsReferenceAndTheAvx2Kernels) {
    if (!cpu_runs_avx2_kernels()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    const Case cases[] = {
        {"Q4_K: one super-block, one row", GGML_TYPE_Q4_K, 256, 16, 1},
        {"Q4_K: two blocks of rows, a group of four and a tail of three", GGML_TYPE_Q4_K, 512, 32, 7},
        {"Q4_K: four super-blocks, groups of two, three and four rows", GGML_TYPE_Q4_K, 1024, 48, 9},
        {"Q4_K: largest partial sums", GGML_TYPE_Q4_K, 512, 16, 6, true},
        {"Q4_K: sixteen rows and a tail of five", GGML_TYPE_Q4_K, 512, 32, 21},
        {"Q4_K: sixteen rows at their largest sums", GGML_TYPE_Q4_K, 256, 16, 16, true},
        {"Q6_K: one super-block, a tail of one", GGML_TYPE_Q6_K, 256, 16, 5},
        {"Q6_K: three super-blocks, two blocks of rows", GGML_TYPE_Q6_K, 768, 32, 6},
        {"Q6_K: largest partial sums", GGML_TYPE_Q6_K, 512, 16, 3, true},
        {"Q6_K: sixteen rows and a tail of one, two blocks of rows", GGML_TYPE_Q6_K, 512, 32, 17},
    };
    const Int8TileKernels avx2 = int8_tile_kernels(Int8Path::kAvx2);
    for (const int8_standins::Path & path : int8_standins::standin_paths()) {
        uint64_t seed = 70;
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + c.what);
            std::vector<float> wv = random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f);
            std::vector<float> xv = random_values(static_cast<size_t>(c.k * c.m), ++seed, 1.0f);
            if (c.extreme) {
                for (float & v : wv) v += 0.5f;  // 0 … 1: quantised values at their top with a zero minimum
                for (float & v : xv) v = 1.0f;   // every activation quantises to 127
            }
            CpuWeight w(c.type, {c.k, c.n}, wv);
            const TiledWeight tiled(w.t);
            const bool q4 = c.type == GGML_TYPE_Q4_K;

            const std::vector<float> y = tile_product(q4 ? path.q4k : path.q6k, path.rows, tiled, c.k, c.n, xv, c.m);
            const auto * bytes = static_cast<const uint8_t *>(w.t->data);
            const auto ref = run_numpy(
                "outputs['y'] = ref.product(inputs['w'], '" + std::string(ggml_type_name(c.type)) + "', " +
                    std::to_string(c.n) + ", " + std::to_string(c.k) + ", inputs['x'])",
                {{"w",
                  arr({static_cast<int64_t>(ggml_nbytes(w.t))}, std::vector<float>(bytes, bytes + ggml_nbytes(w.t)))},
                 {"x", arr({c.m, c.k}, xv)}},
                kKquantRef);
            expect_close(y, ref.at("y").data, 2e-4f, 2e-5f, "numpy");
            // The same integer sums and the same float steps as the AVX2 kernels.
            const std::vector<float> base = tile_product(q4 ? avx2.q4k : avx2.q6k, avx2.rows, tiled, c.k, c.n, xv, c.m);
            expect_close(y, base, 0.0f, 1e-6f, "AVX2");
        }
    }
}

}  // namespace
}  // namespace sornak::test

#endif
