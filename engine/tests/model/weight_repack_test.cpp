// Encoder matrices moved into the CPU back end's repacked layouts at load: which are taken, that
// their products agree with the stored matrices' and with a product of the dequantised values,
// batched frames included, and when nothing is moved.
#include "model/weight_repack.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/device_select.h"
#include "model/load_context.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak {
namespace {

using test::GgufWriter;
using test::LogCapture;

struct Matrix {
    const char * name;
    ggml_type type;
    int64_t in, out;
};

// Q4_K and Q6_K as the app's model stores its matrices, one with a row count the tiled layouts
// may not divide, and an F32 matrix that stays as stored.
const Matrix kMatrices[] = {{"q4k", GGML_TYPE_Q4_K, 512, 32},
                            {"q6k", GGML_TYPE_Q6_K, 256, 16},
                            {"q4k_odd_rows", GGML_TYPE_Q4_K, 256, 12},
                            {"f32", GGML_TYPE_F32, 64, 8}};

class WeightRepackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture quiet;
        ASSERT_EQ(select_backends(SORNAK_BACKEND_CPU, nullptr, "test", &backends), SORNAK_STATUS_OK);
        repack = cpu_repack_buffer_type(ggml_backend_get_device(backends.primary));
        if (!repack) GTEST_SKIP() << "the CPU back end offers no repacking buffer type";

        GgufWriter w;
        w.str("general.architecture", "sornak_test");
        uint64_t seed = 40;
        for (const Matrix & m : kMatrices) {
            values.push_back(test::random_values(static_cast<size_t>(m.in * m.out), ++seed));
            w.tensor(m.name, m.type, {m.in, m.out}, values.back());
        }
        path = dir.file("model.gguf");
        w.write(path);
        ASSERT_EQ(ctx.open(path.c_str()), SORNAK_STATUS_OK);
        gguf_context * g = gguf_init_from_file(path.c_str(), {true, &weights});
        ASSERT_NE(g, nullptr);
        gguf_free(g);
        sornak_model_load_params params;
        sornak_model_load_params_init(&params);
        ASSERT_EQ(store_weights(&ctx, ctx.gguf(), weights, &backends, &params, "test", &storage), SORNAK_STATUS_OK);
        for (const Matrix & m : kMatrices) slots.push_back(ggml_get_tensor(weights, m.name));
    }
    void TearDown() override {
        if (repacked_buffer) ggml_backend_buffer_free(repacked_buffer);
        if (repacked_ctx) ggml_free(repacked_ctx);
        storage.release();
        if (weights) ggml_free(weights);
    }

    std::vector<ggml_tensor **> slot_pointers() {
        std::vector<ggml_tensor **> out{nullptr};  // a null slot is passed over
        for (ggml_tensor *& s : slots) out.push_back(&s);
        return out;
    }

    sornak_status run_repack(const BackendSet & set) {
        return repack_for_cpu(&set, slot_pointers(), storage, "test", &repacked_ctx, &repacked_buffer);
    }

    // w · x for x of (in, frames, batch), computed by the CPU back end.
    std::vector<float> product(ggml_tensor * w, const std::vector<float> & x, int64_t frames, int64_t batch) {
        const ggml_context_ptr c(ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
        ggml_tensor * xt = ggml_new_tensor_3d(c.get(), GGML_TYPE_F32, w->ne[0], frames, batch);
        ggml_tensor * y = ggml_mul_mat(c.get(), w, xt);
        ggml_cgraph * graph = ggml_new_graph(c.get());
        ggml_build_forward_expand(graph, y);
        const ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(c.get(), backends.primary));
        EXPECT_NE(buffer, nullptr);
        ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
        EXPECT_EQ(ggml_backend_graph_compute(backends.primary, graph), GGML_STATUS_SUCCESS);
        std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
        ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
        return out;
    }

    test::TempDir dir;
    std::string path;
    BackendSet backends;
    LoadContext ctx;
    ggml_context * weights = nullptr;
    WeightStorage storage;
    ggml_backend_buffer_type_t repack = nullptr;
    std::vector<std::vector<float>> values;
    std::vector<ggml_tensor *> slots;
    ggml_context * repacked_ctx = nullptr;
    ggml_backend_buffer_t repacked_buffer = nullptr;
};

TEST_F(WeightRepackTest, TakenMatricesMultiplyAsTheStoredOnes) {
    const std::vector<ggml_tensor *> stored = slots;
    LogCapture log;
    ASSERT_EQ(run_repack(backends), SORNAK_STATUS_OK);

    ggml_backend_dev_t cpu = ggml_backend_get_device(backends.primary);
    int taken = 0;
    constexpr int64_t kFrames = 13, kBatch = 2;
    for (size_t i = 0; i < std::size(kMatrices); ++i) {
        const Matrix & m = kMatrices[i];
        SCOPED_TRACE(m.name);
        const bool takes = cpu_repack_takes(cpu, repack, m.type, m.in, m.out);
        if (!takes) {
            EXPECT_EQ(slots[i], stored[i]);
            continue;
        }
        ++taken;
        ASSERT_NE(slots[i], stored[i]);
        EXPECT_EQ(slots[i]->buffer, repacked_buffer);
        EXPECT_STREQ(slots[i]->name, m.name);
        EXPECT_EQ(slots[i]->type, m.type);

        // Against the stored matrix (the same quantised activations, another order of sums) and
        // against a double-precision product of the dequantised values.
        const std::vector<float> x = test::random_values(static_cast<size_t>(m.in * kFrames * kBatch), 90 + i);
        const std::vector<float> got = product(slots[i], x, kFrames, kBatch);
        const std::vector<float> plain = product(stored[i], x, kFrames, kBatch);
        const std::vector<float> w = test::dequantized(m.type, values[i], m.in);
        std::vector<float> reference(got.size());
        for (int64_t col = 0; col < kFrames * kBatch; ++col) {
            for (int64_t row = 0; row < m.out; ++row) {
                double sum = 0;
                for (int64_t k = 0; k < m.in; ++k) sum += double{w[row * m.in + k]} * x[col * m.in + k];
                reference[col * m.out + row] = static_cast<float>(sum);
            }
        }
        double scale = 0, to_plain = 0, to_reference = 0;
        for (size_t j = 0; j < got.size(); ++j) {
            scale = std::max(scale, std::fabs(double{reference[j]}));
            to_plain = std::max(to_plain, std::fabs(double{got[j]} - plain[j]));
            to_reference = std::max(to_reference, std::fabs(double{got[j]} - reference[j]));
        }
        EXPECT_LE(to_plain, 1e-5 * scale);
        // The activations are quantised to 8 bits on the way in, in both layouts.
        EXPECT_LE(to_reference, 2e-2 * scale);
    }
    EXPECT_GE(taken, 1) << "not even the Q4_K matrix was repacked";
    EXPECT_TRUE(log.contains("test: " + std::to_string(taken) + " weight matrices ("));
    // ggml names each repacked tensor; those lines reach the engine's log at debug level only.
    for (const std::string & line : log.lines) {
        if (line.find("repack tensor") != std::string::npos) {
            EXPECT_EQ(line.substr(0, 2), "4 ") << line;
        }
    }
}

TEST_F(WeightRepackTest, NothingMovesOffTheCpuOrWhenSwitchedOff) {
    const std::vector<ggml_tensor *> stored = slots;
    BackendSet gpu;
    gpu.primary = backends.primary;
    gpu.primary_kind = kBackendVulkan;
    EXPECT_EQ(run_repack(gpu), SORNAK_STATUS_OK);
    gpu.primary = nullptr;

    setenv("SORNAK_NO_REPACK", "1", 1);
    EXPECT_EQ(run_repack(backends), SORNAK_STATUS_OK);
    unsetenv("SORNAK_NO_REPACK");

    EXPECT_EQ(slots, stored);
    EXPECT_EQ(repacked_ctx, nullptr);
    EXPECT_EQ(repacked_buffer, nullptr);
}

}  // namespace
}  // namespace sornak
