// While the spin is throttled a small graph runs on one thread instead of the several it would
// get (graph_compute.h). That keeps a session's answer only if the operations of such graphs (a
// decoder's step: ggml's own products and norms) give the same bits on any thread count. Those
// that do not (the engine's marked operations, ggml's attention) keep their graph's threads.
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "backend/threads.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/gguf_writer.h"

namespace sornak::test {
namespace {

// Graph inputs of random values, quantised where the tensor is.
struct Inputs {
    GraphInputs values;
    ggml_tensor * add(ggml_tensor * t) {
        ggml_set_input(t);
        values.emplace_back(t, random_values(static_cast<size_t>(ggml_nelements(t)), values.size() + 1, 0.5f));
        return t;
    }
};

std::vector<uint8_t> computed_bits(const std::function<ggml_tensor *(ggml_context *, Inputs &)> & build, int threads) {
    ContextPtr ctx = graph_context();
    Inputs in;
    ggml_tensor * out = build(ctx.get(), in);
    ggml_set_output(out);
    ggml_cgraph * graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    set_backend_thread_count(cpu_backend(), threads);
    BuiltGraph run;
    EXPECT_TRUE(run.run(graph, in.values));
    std::vector<uint8_t> bits(ggml_nbytes(out));
    ggml_backend_tensor_get(out, bits.data(), 0, bits.size());
    return bits;
}

ggml_tensor * product(ggml_context * ctx, Inputs & in, ggml_type weights, int64_t rows) {
    ggml_tensor * w = in.add(ggml_new_tensor_2d(ctx, weights, 1024, 640));
    return ggml_mul_mat(ctx, w, in.add(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, rows)));
}

TEST(ThreadCountBitsTest, DecoderOperationsGiveTheSameBitsOnOneThreadAsOnSeveral) {
    struct Case {
        const char * what;
        std::function<ggml_tensor *(ggml_context *, Inputs &)> build;
    };
    const Case cases[] = {
        {"F32 product, one row", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_F32, 1); }},
        {"F32 product, 24 rows", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_F32, 24); }},
        {"F16 product, one row", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_F16, 1); }},
        {"Q8_0 product, one row", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_Q8_0, 1); }},
        {"Q4_K product, 24 rows", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_Q4_K, 24); }},
        {"Q6_K product, one row", [](ggml_context * c, Inputs & in) { return product(c, in, GGML_TYPE_Q6_K, 1); }},
        {"softmax and norms over long rows",
         [](ggml_context * c, Inputs & in) {
             ggml_tensor * x = in.add(ggml_new_tensor_2d(c, GGML_TYPE_F32, 8192, 6));
             return ggml_rms_norm(c, ggml_norm(c, ggml_soft_max(c, x), 1e-5f), 1e-6f);
         }},
    };
    for (const Case & c : cases) {
        const std::vector<uint8_t> one = computed_bits(c.build, 1);
        for (int threads : {2, 3, 8}) {
            EXPECT_TRUE(one == computed_bits(c.build, threads)) << c.what << ", " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace sornak::test
