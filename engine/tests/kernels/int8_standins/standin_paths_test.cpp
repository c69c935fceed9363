// The AVX-VNNI, AVX-512 VNNI and AMX-INT8 tile products, built from their own sources over
// portable stand-ins of the instructions, against the numpy reference written from the formats and
// against the AVX2 kernels: those paths' arithmetic and layout are checked on processors without
// them (tiled_product_test.cpp runs the real instructions where the processor has them).
#ifdef SORNAK_INT8_STANDINS

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "graph/graph_fixture.h"
#include "kernels/f16_kernels.h"
#include "kernels/int8_kernels.h"
#include "kernels/int8_standins/standin_paths.h"
#include "kernels/tiled_matrix.h"

namespace sornak::test {
namespace {

const std::string kKquantRef = SORNAK_TEST_PYTHON_DIR "/kquant_ref.py";

struct Case {
    const char * what;
    ggml_type type;
    int64_t k, n, m;
    bool extreme = false;  // non-negative weights, rows at full scale: the sums at their largest;
                           // Q8_0: every other block's values at −128 as well
};

using int8_standins::Finish;

// What the products add as they store: a bias, then a residual plus `scale` times that.
struct Finishing {
    std::vector<float> bias;      // (n)
    std::vector<float> residual;  // (m, n)
    float scale;

    // The finish of the call whose first output is row r0's column `column`.
    Finish at(int64_t r0, int64_t column, int64_t n) const {
        return {bias.data() + column, residual.data() + r0 * n + column, scale};
    }
};

Finishing finishing_for(int64_t n, int64_t m, uint64_t seed) {
    return {random_values(static_cast<size_t>(n), seed, 0.05f),
            random_values(static_cast<size_t>(m * n), seed + 1, 1.0f), 0.5f};
}

// numpy: the outputs of the product `y` finished as `f` says.
std::string finished_in_numpy(const Finishing & f, const std::string & y) {
    return "inputs['r'] + " + std::to_string(f.scale) + " * ((" + y + ") + inputs['b'])";
}

using TileProduct = std::function<void(const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride,
                                       int rows, float * dst, int64_t dst_stride, const Finish & finish)>;

// One path's kernels as the tiled product uses them.
struct Kernels {
    TileProduct product;
    int rows;
    void (*begin)(int format);
    void (*end)();
};

int8_standins::TileProduct product_for(const int8_standins::Path & p, ggml_type type) {
    return type == GGML_TYPE_Q4_K ? p.q4k : type == GGML_TYPE_Q6_K ? p.q6k : p.q8_0;
}

Kernels kernels_for(const int8_standins::Path & p, ggml_type type) {
    return {product_for(p, type), p.rows, p.begin, p.end};
}

Kernels kernels_for(const Int8TileKernels & k, ggml_type type) {
    const Int8TileProduct product = k.product(type == GGML_TYPE_Q4_K   ? TiledFormat::kQ4K
                                              : type == GGML_TYPE_Q6_K ? TiledFormat::kQ6K
                                                                       : TiledFormat::kQ8_0);
    return {[product](const uint8_t * tile_row, int64_t k, const uint8_t * qx, size_t qx_stride, int rows, float * dst,
                      int64_t dst_stride, const Finish & f) {
                product(tile_row, k, qx, qx_stride, rows, dst, dst_stride, {f.bias, f.residual, f.scale});
            },
            k.rows, nullptr, nullptr};
}

// y (m, n) = x · wᵀ, finished, through one path's tile product, every 16-row block and group of
// up to `rows` rows, as the tiled product walks them (the activations padded as it pads them).
std::vector<float> tile_product(const Kernels & kernels, const TiledWeight & w, int64_t k, int64_t n,
                                const std::vector<float> & x, int64_t m, const Finishing & finishing) {
    const size_t stride = int8_activation_row_bytes(k);
    std::vector<uint8_t> qx(stride * static_cast<size_t>(int8_padded_rows(m)));
    int8_quantize_rows(x.data(), k, k, m, qx.data());
    std::vector<float> y(static_cast<size_t>(m * n), -1.0f);
    const auto * weights = static_cast<const uint8_t *>(w.t->data);
    if (kernels.begin) kernels.begin(static_cast<int>(tiled_format(w.t)));
    for (int64_t block = 0; block < n / kTileRows; ++block)
        for (int64_t r0 = 0; r0 < m; r0 += kernels.rows) {
            const int rows = static_cast<int>(std::min<int64_t>(kernels.rows, m - r0));
            kernels.product(weights + static_cast<size_t>(block) * w.t->nb[1], k,
                            qx.data() + static_cast<size_t>(r0) * stride, stride, rows,
                            y.data() + r0 * n + block * kTileRows, n, finishing.at(r0, block * kTileRows, n));
        }
    if (kernels.end) kernels.end();
    return y;
}

int8_standins::PairProduct pair_for(const int8_standins::Path & p, ggml_type type) {
    return type == GGML_TYPE_Q4_K ? p.q4k_pair : type == GGML_TYPE_Q6_K ? p.q6k_pair : p.q8_0_pair;
}

// The same through a path's pair products, two blocks at a time (an odd last one through its tile
// product), in groups of up to its pair rows.
std::vector<float> pair_product(const int8_standins::Path & path, ggml_type type, const TiledWeight & w, int64_t k,
                                int64_t n, const std::vector<float> & x, int64_t m, const Finishing & finishing) {
    const size_t stride = int8_activation_row_bytes(k);
    std::vector<uint8_t> qx(stride * static_cast<size_t>(int8_padded_rows(m)));
    int8_quantize_rows(x.data(), k, k, m, qx.data());
    std::vector<float> y(static_cast<size_t>(m * n), -1.0f);
    const auto * weights = static_cast<const uint8_t *>(w.t->data);
    const int8_standins::TileProduct single = product_for(path, type);
    const int8_standins::PairProduct pair = pair_for(path, type);
    for (int64_t block = 0; block < n / kTileRows; block += 2)
        for (int64_t r0 = 0; r0 < m; r0 += path.pair_rows) {
            const int rows = static_cast<int>(std::min<int64_t>(path.pair_rows, m - r0));
            const uint8_t * tile_row = weights + static_cast<size_t>(block) * w.t->nb[1];
            const uint8_t * first = qx.data() + static_cast<size_t>(r0) * stride;
            float * target = y.data() + r0 * n + block * kTileRows;
            const Finish finish = finishing.at(r0, block * kTileRows, n);
            if (block + 1 < n / kTileRows)
                pair(tile_row, w.t->nb[1], k, first, stride, rows, target, n, finish);
            else
                single(tile_row, k, first, stride, rows, target, n, finish);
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
        {"Q4_K: two activation tiles and a tail of five", GGML_TYPE_Q4_K, 512, 32, 37},
        {"Q4_K: two activation tiles at their largest sums", GGML_TYPE_Q4_K, 256, 16, 32, true},
        {"Q6_K: one super-block, a tail of one", GGML_TYPE_Q6_K, 256, 16, 5},
        {"Q6_K: three super-blocks, two blocks of rows", GGML_TYPE_Q6_K, 768, 32, 6},
        {"Q6_K: largest partial sums", GGML_TYPE_Q6_K, 512, 16, 3, true},
        {"Q6_K: sixteen rows and a tail of one, two blocks of rows", GGML_TYPE_Q6_K, 512, 32, 17},
        {"Q6_K: two activation tiles and a tail", GGML_TYPE_Q6_K, 256, 16, 35},
        {"Q8_0: one super-block, one row", GGML_TYPE_Q8_0, 256, 16, 1},
        {"Q8_0: three super-blocks, two blocks of rows, a tail of three", GGML_TYPE_Q8_0, 768, 32, 7},
        {"Q8_0: largest partial sums of either sign", GGML_TYPE_Q8_0, 512, 16, 6, true},
        {"Q8_0: two activation tiles at their largest sums", GGML_TYPE_Q8_0, 256, 32, 32, true},
        {"Q8_0: two activation tiles and a tail of nine", GGML_TYPE_Q8_0, 512, 16, 41},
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
            if (c.extreme && c.type == GGML_TYPE_Q8_0) set_q8_0_values(w.t, 2, -128);
            const TiledWeight tiled(w.t);
            const Finishing finishing = finishing_for(c.n, c.m, ++seed);

            const std::vector<float> y = tile_product(kernels_for(path, c.type), tiled, c.k, c.n, xv, c.m, finishing);
            const auto * bytes = static_cast<const uint8_t *>(w.t->data);
            const auto ref = run_numpy(
                "outputs['y'] = " +
                    finished_in_numpy(finishing, "ref.product(inputs['w'], '" + std::string(ggml_type_name(c.type)) +
                                                     "', " + std::to_string(c.n) + ", " + std::to_string(c.k) +
                                                     ", inputs['x'])"),
                {{"w",
                  arr({static_cast<int64_t>(ggml_nbytes(w.t))}, std::vector<float>(bytes, bytes + ggml_nbytes(w.t)))},
                 {"x", arr({c.m, c.k}, xv)},
                 {"b", arr({c.n}, finishing.bias)},
                 {"r", arr({c.m, c.n}, finishing.residual)}},
                kKquantRef);
            expect_close(y, ref.at("y").data, 2e-4f, 2e-5f, "numpy");
            // The same integer sums and the same float steps as the AVX2 kernels.
            const std::vector<float> base =
                tile_product(kernels_for(avx2, c.type), tiled, c.k, c.n, xv, c.m, finishing);
            expect_close(y, base, 0.0f, 1e-6f, "AVX2");
            // Two blocks at once give the bits of one at a time.
            if (path.pair_rows > 0) {
                EXPECT_EQ(pair_product(path, c.type, tiled, c.k, c.n, xv, c.m, finishing), y) << "pair products";
            }
        }
    }
}

// y (m, n) = x · wᵀ through an F16 kernel over a tiled F16 matrix, as the tiled product walks it;
// with `pair`, two blocks a call and the last alone when their count is odd.
std::vector<float> f16_product(const TileProduct & product, int per_call, const TiledWeight & w, int64_t k, int64_t n,
                               const std::vector<float> & x, int64_t m, const Finishing & finishing,
                               int8_standins::PairProduct pair = nullptr) {
    std::vector<float> y(static_cast<size_t>(m * n), -1.0f);
    const auto * weights = static_cast<const uint8_t *>(w.t->data);
    const auto * rows = reinterpret_cast<const uint8_t *>(x.data());
    const size_t stride = static_cast<size_t>(k) * sizeof(float);
    const int64_t blocks = n / kTileRows;
    for (int64_t block = 0; block < blocks; block += pair ? 2 : 1)
        for (int64_t r0 = 0; r0 < m; r0 += per_call) {
            const uint8_t * tile_row = weights + static_cast<size_t>(block) * w.t->nb[1];
            const uint8_t * first = rows + static_cast<size_t>(r0) * stride;
            const int count = static_cast<int>(std::min<int64_t>(per_call, m - r0));
            float * target = y.data() + r0 * n + block * kTileRows;
            const Finish finish = finishing.at(r0, block * kTileRows, n);
            if (pair && block + 1 < blocks)
                pair(tile_row, w.t->nb[1], k, first, stride, count, target, n, finish);
            else
                product(tile_row, k, first, stride, count, target, n, finish);
        }
    return y;
}

TEST(Int8StandinPaths, Avx512F16ProductMatchesTheReferenceAndTheAvx2Kernel) {
    if (!cpu_runs_avx2_kernels()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    struct F16Case {
        const char * what;
        int64_t k, n, m;
    };
    const F16Case cases[] = {
        {"one column, one row", 1, 16, 1},
        {"odd columns, a whole call and a tail of one", 37, 32, 13},
        {"every row count of a call", 64, 16, 78},
        {"three blocks: a pair and one alone", 40, 48, 25},
    };
    const int8_standins::F16Kernel avx512 = int8_standins::standin_f16_avx512();
    uint64_t seed = 90;
    for (const F16Case & c : cases) {
        SCOPED_TRACE(c.what);
        CpuWeight w(GGML_TYPE_F16, {c.k, c.n});
        const std::vector<float> wv = random_values(static_cast<size_t>(c.k * c.n), ++seed, 0.5f);
        std::vector<float> rounded(wv.size());
        auto * halves = static_cast<ggml_fp16_t *>(w.t->data);
        for (size_t i = 0; i < wv.size(); ++i) rounded[i] = ggml_fp16_to_fp32(halves[i] = ggml_fp32_to_fp16(wv[i]));
        const TiledWeight tiled(w.t);
        const std::vector<float> xv = random_values(static_cast<size_t>(c.k * c.m), ++seed, 1.0f);
        const Finishing finishing = finishing_for(c.n, c.m, ++seed);
        std::vector<float> y;
        for (int per_call = 1; per_call <= avx512.rows; ++per_call) {
            const std::vector<float> part = f16_product(avx512.product, per_call, tiled, c.k, c.n, xv, c.m, finishing);
            if (y.empty()) y = part;
            EXPECT_EQ(part, y) << per_call << " rows per call";
        }
        // Two blocks at once give the bits of one at a time.
        for (int per_call = 1; per_call <= avx512.pair_rows; ++per_call)
            EXPECT_EQ(f16_product(avx512.product, per_call, tiled, c.k, c.n, xv, c.m, finishing, avx512.pair), y)
                << per_call << " rows per pair call";
        const auto ref = run_numpy("import numpy as np\noutputs['y'] = " +
                                       finished_in_numpy(finishing, "inputs['x'].astype(np.float64) @ inputs['w'].T"),
                                   {{"w", arr({c.n, c.k}, rounded)},
                                    {"x", arr({c.m, c.k}, xv)},
                                    {"b", arr({c.n}, finishing.bias)},
                                    {"r", arr({c.m, c.n}, finishing.residual)}});
        expect_close(y, ref.at("y").data, 2e-4f, 2e-5f, "numpy");
        // Column by column, as the AVX2 kernel sums them: the same floats.
        const TileProduct avx2 = [](const uint8_t * tile_row, int64_t k, const uint8_t * x, size_t x_stride, int rows,
                                    float * dst, int64_t dst_stride, const Finish & f) {
            f16_tile_product(tile_row, k, x, x_stride, rows, dst, dst_stride, {f.bias, f.residual, f.scale});
        };
        EXPECT_EQ(y, f16_product(avx2, kF16TileActivations, tiled, c.k, c.n, xv, c.m, finishing)) << "AVX2";
    }
}

}  // namespace
}  // namespace sornak::test

#endif
