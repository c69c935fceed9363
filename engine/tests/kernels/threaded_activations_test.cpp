// The activations shared out over the CPU threads give ggml's own results, on whole tensors and
// on the two halves of a GLU's input, for any thread count: the ReLU exactly, the gate's sigmoid
// (a vector exponential on AVX2) to a few float roundings, gates far past exp's range included;
// the one-pass layer norm gives ggml's norm, product and sum to float rounding.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "graph/graph_fixture.h"
#include "kernels/threaded_activations.h"

namespace sornak::test {
namespace {

using ThreadedActivationsTest = GraphTest;

TEST_F(ThreadedActivationsTest, MatchGgmlsOwnOperations) {
    struct Case {
        const char * what;
        int64_t ne0, ne1, ne2;
        int threads;
    };
    const Case cases[] = {
        {"more threads than rows", 10, 3, 1, 8},
        {"a batch, uneven shares", 64, 37, 2, 3},
        {"one thread", 33, 5, 1, 1},
    };
    for (const Case & c : cases) {
        GraphRun g;
        const Tensor x = rand(g, {c.ne0, c.ne1, c.ne2}, 6.0f);
        // The GLU's halves along ne0: views into one tensor whose rows are twice as wide.
        std::vector<float> halves = rnd_.values(static_cast<size_t>(2 * c.ne0 * c.ne1 * c.ne2), 6.0f);
        const float extremes[] = {100.0f, -100.0f, 88.5f, -88.5f, 87.5f, -87.5f, -104.5f, 0.0f};
        for (int64_t i = 0; i < static_cast<int64_t>(std::size(extremes)); ++i) {
            const int64_t row = i % (c.ne1 * c.ne2), at = row * 2 * c.ne0 + c.ne0 + (3 * i) % c.ne0;
            halves[static_cast<size_t>(at)] = extremes[i];
        }
        const Tensor y = with(g, {2 * c.ne0, c.ne1, c.ne2}, halves);
        ggml_tensor * a = ggml_view_3d(g.ctx(), y, c.ne0, c.ne1, c.ne2, y.t->nb[1], y.t->nb[2], 0);
        ggml_tensor * gate =
            ggml_view_3d(g.ctx(), y, c.ne0, c.ne1, c.ne2, y.t->nb[1], y.t->nb[2], c.ne0 * sizeof(float));
        ggml_tensor * relu = threaded_relu(g.ctx(), x);
        ggml_tensor * relu_ref = ggml_relu(g.ctx(), x);
        ggml_tensor * glu = threaded_sigmoid_gate(g.ctx(), a, gate);
        ggml_tensor * glu_ref = ggml_mul(g.ctx(), a, ggml_sigmoid(g.ctx(), gate));
        // The norm of rows with an offset, as a residual stream has them.
        std::vector<float> shifted = rnd_.values(static_cast<size_t>(c.ne0 * c.ne1 * c.ne2), 2.0f);
        for (float & v : shifted) v += 3.0f;
        const Tensor h = with(g, {c.ne0, c.ne1, c.ne2}, shifted);
        const Tensor nw = rnd_.near_one(g, c.ne0), nb = rand(g, {c.ne0}, 0.5f);
        ggml_tensor * norm = threaded_layer_norm(g.ctx(), h, nw, nb);
        ggml_tensor * norm_ref = ggml_add(g.ctx(), ggml_mul(g.ctx(), ggml_norm(g.ctx(), h, 1e-5f), nw), nb);
        ggml_tensor * unbiased = threaded_layer_norm(g.ctx(), h, nw, nullptr);
        ggml_tensor * unbiased_ref = ggml_mul(g.ctx(), ggml_norm(g.ctx(), h, 1e-5f), nw);
        ASSERT_TRUE(g.compute({relu, relu_ref, glu, glu_ref, norm, norm_ref, unbiased, unbiased_ref}, c.threads))
            << c.what;
        EXPECT_EQ(g.read(relu), g.read(relu_ref)) << c.what;
        expect_close(g.read(glu), g.read(glu_ref), 1e-7f, 1e-6f, c.what);
        expect_close(g.read(norm), g.read(norm_ref), 1e-6f, 1e-6f, c.what);
        expect_close(g.read(unbiased), g.read(unbiased_ref), 1e-6f, 1e-6f, c.what);
    }
}

}  // namespace
}  // namespace sornak::test
