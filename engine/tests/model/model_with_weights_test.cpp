// Freeing a model's weights: whatever the architecture adds goes first, then the weight storage,
// then the back ends, so that no buffer outlives the back end it lives on.
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/allocated_tensors.h"
#include "backend/device_select.h"
#include "model/model_with_weights.h"
#include "support/isolated.h"
#include "support/log_lines.h"

namespace sornak {
namespace {

std::string freed(const char * function) {
    return "L2 " + std::string(function) +
           " threw during teardown (contained; resource may leak): SORNAK_TEST_TEARDOWN_THROW fault injection\n";
}

// An architecture's model with one set of tensors derived at load, on the same back end.
struct DerivingModel : ModelWithWeights {
    AllocatedTensors derived;
};

// One F32 tensor in a new context without data.
ggml_context * one_tensor_context() {
    ggml_context * ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
    if (ctx) ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    return ctx;
}

TEST(ModelWithWeightsTest, FreesEveryBufferBeforeTheBackEnd) {
    // The test switch logs each contained free, so the lines give the order of the frees.
    const auto r = test::run_isolated({{"SORNAK_TEST_TEARDOWN_THROW", "1"}}, [] {
        auto m = std::make_unique<DerivingModel>();
        ggml_backend_t cpu = init_cpu_backend();
        if (!cpu) return 10;
        m->backends.backends.push_back(cpu);
        m->backends.primary = cpu;
        m->backends.primary_kind = kBackendCpu;
        m->weight_ctx = one_tensor_context();
        if (!m->weight_ctx || m->storage.allocate(m->weight_ctx, &m->backends, "test") != SORNAK_STATUS_OK) return 11;
        m->derived.ctx = one_tensor_context();
        if (!m->derived.ctx) return 12;
        m->derived.buffer = ggml_backend_alloc_ctx_tensors(m->derived.ctx, cpu);
        if (!m->derived.buffer || !m->storage.copied_buffer) return 13;
        test::log_lines_to_stderr();
        m.reset();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output,
              freed("ggml_backend_buffer_free") + freed("ggml_backend_buffer_free") + freed("ggml_backend_free"));
}

}  // namespace
}  // namespace sornak
