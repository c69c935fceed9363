// Convolution builders against explicit convolution loops, and the equivalence of their paths.
#include "graph/convolution.h"

#include <gtest/gtest.h>

#include "graph/graph_fixture.h"

namespace sornak::test {
namespace {

using ConvolutionTest = GraphTest;

// Compares the 1-D builder with the reference loops over pointwise, strided, dilated and batched
// cases. The output length follows from the case: 11 frames with kernel 3, stride 2 and padding 1
// give (11 + 2 - 3) / 2 + 1 = 6.
TEST_F(ConvolutionTest, Conv1dIm2colMatchesLoops) {
    struct Case {
        int64_t k, ic, oc, l, b;
        int stride, pad, dil;
        ggml_type type;
    };
    // One sequence and several are both covered, for F32 and for F16 kernels, so a path chosen by
    // batch size or kernel type gets tested.
    const Case cases[] = {
        {1, 6, 10, 9, 1, 1, 0, 1, GGML_TYPE_F32},  // pointwise, one sequence
        {3, 4, 5, 11, 1, 2, 1, 1, GGML_TYPE_F32}, {3, 4, 5, 11, 2, 1, 2, 2, GGML_TYPE_F32},
        {5, 3, 4, 13, 3, 3, 2, 1, GGML_TYPE_F32}, {3, 4, 6, 10, 1, 1, 1, 1, GGML_TYPE_F16},
        {1, 6, 10, 9, 2, 1, 0, 1, GGML_TYPE_F16},
    };
    for (const auto & c : cases) {
        GraphRun g;
        auto kernel = rand(g, {c.k, c.ic, c.oc}, 0.5f, c.type);
        auto x = rand(g, {c.l, c.ic, c.b}, 1.0f);
        ggml_tensor * y = conv1d_im2col(g.ctx(), kernel, x, c.stride, c.pad, c.dil);
        ASSERT_TRUE(g.compute({y}));
        // Stride, padding and dilation are written into the script as literals; the arrays travel
        // separately as inputs.
        const auto ref = run_numpy("outputs['y'] = ref.conv1d(inputs['x'], inputs['k'], " + std::to_string(c.stride) +
                                       ", " + std::to_string(c.pad) + ", " + std::to_string(c.dil) + ")",
                                   {{"x", arr(x)}, {"k", arr(kernel)}}, kConformerRef);
        const std::string what = "conv1d k=" + std::to_string(c.k) + " b=" + std::to_string(c.b) +
                                 " s=" + std::to_string(c.stride) + " type=" + ggml_type_name(c.type);
        // The values are compared as flat vectors, which say nothing about axes, so the shape is
        // checked first and a mismatch ends the test.
        ASSERT_EQ(numpy_shape(y, 3), ref.at("y").shape) << what;
        // An F16 kernel runs with F16 columns, so the input is rounded too.
        const float tol = c.type == GGML_TYPE_F16 ? 1e-2f : 1e-4f;
        expect_close(g.read(y), ref.at("y").data, tol, tol, what);
    }
}

// Runs this library's 2-D builder and ggml's own on the same kernel and input, and holds each
// against the reference rather than against the other.
TEST_F(ConvolutionTest, Conv2dPathsMatchLoops) {
    struct Case {
        int64_t kw, kh, ic, oc, w, h, n;
        int s0, s1, p0, p1, d0, d1;
        ggml_type type;
    };
    // The third case differs between the axes in kernel, stride, padding and dilation, so swapping
    // width and height would show. Its width is 7 + 4 - 2 * 2 = 7, and its height (6 - 2) / 2 + 1
    // = 3.
    const Case cases[] = {
        {3, 3, 1, 4, 9, 8, 2, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},  // the first pre-encode stage
        {1, 1, 4, 5, 6, 5, 2, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32},  // pointwise
        {3, 2, 3, 2, 7, 6, 1, 1, 2, 2, 0, 2, 1, GGML_TYPE_F32},
        {1, 1, 4, 4, 5, 5, 1, 1, 1, 0, 0, 1, 1, GGML_TYPE_F16},
    };
    for (const auto & c : cases) {
        GraphRun g;
        auto kernel = rand(g, {c.kw, c.kh, c.ic, c.oc}, 0.5f, c.type);
        auto x = rand(g, {c.w, c.h, c.ic, c.n}, 1.0f);
        ggml_tensor * ours = conv2d_im2col(g.ctx(), kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ggml_tensor * stock = ggml_conv_2d(g.ctx(), kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_TRUE(g.compute({ours, stock}));
        char args[128];
        // ggml takes width first, the reference height first, so each pair is turned round. The
        // third case prints as "(2, 1), (0, 2), (1, 2)".
        snprintf(args, sizeof args, "(%d, %d), (%d, %d), (%d, %d)", c.s1, c.s0, c.p1, c.p0, c.d1, c.d0);
        const auto ref = run_numpy(std::string("outputs['y'] = ref.conv2d(inputs['x'], inputs['k'], ") + args + ")",
                                   {{"x", arr(x)}, {"k", arr(kernel)}}, kConformerRef);
        const std::string what = std::string("conv2d ") + args + " " + ggml_type_name(c.type);
        ASSERT_EQ(numpy_shape(ours, 4), ref.at("y").shape) << what;
        // The F32 im2col keeps the input exact even for an F16 kernel.
        expect_close(g.read(ours), ref.at("y").data, 1e-4f, 1e-4f, what + " conv2d_im2col");
        // ggml's own path keeps its im2col columns in F16.
        expect_close(g.read(stock), ref.at("y").data, 1e-2f, 1e-2f, what + " ggml_conv_2d");
    }
}

// The kernel has one input channel and c outputs, so each channel is filtered on its own. The
// im2col and the direct builder must both match the reference.
TEST_F(ConvolutionTest, DepthwiseConv2dPathsMatchLoops) {
    struct Case {
        int64_t kw, kh, c, w, h, n;
        int s0, s1, p0, p1, d0, d1;
        ggml_type type;
    };
    // The first two cases differ in padding and batch size. Padding 1 turns 9 × 8 into 5 × 4;
    // padding 2 gives (9 + 4 - 3) / 2 + 1 = 6 by (8 + 4 - 3) / 2 + 1 = 5.
    const Case cases[] = {
        {3, 3, 4, 9, 8, 2, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},   // pre-encode depthwise
        {3, 3, 4, 9, 8, 1, 2, 2, 2, 2, 1, 1, GGML_TYPE_F32},   // causal padding
        {5, 1, 6, 12, 1, 2, 1, 1, 2, 0, 1, 1, GGML_TYPE_F32},  // a 1-D kernel over time
        {3, 3, 3, 7, 6, 2, 2, 2, 1, 1, 1, 1, GGML_TYPE_F16},
    };
    for (const auto & c : cases) {
        GraphRun g;
        auto kernel = rand(g, {c.kw, c.kh, 1, c.c}, 0.5f, c.type);
        auto x = rand(g, {c.w, c.h, c.c, c.n}, 1.0f);
        ggml_tensor * im2col = conv2d_dw(g.ctx(), kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ggml_tensor * direct = conv_direct_f32(g.ctx(), kernel, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_TRUE(g.compute({im2col, direct}));
        char args[128];
        snprintf(args, sizeof args, "(%d, %d), (%d, %d), (%d, %d)", c.s1, c.s0, c.p1, c.p0, c.d1, c.d0);
        const auto ref =
            run_numpy(std::string("outputs['y'] = ref.depthwise2d(inputs['x'], inputs['k'], ") + args + ")",
                      {{"x", arr(x)}, {"k", arr(kernel)}}, kConformerRef);
        const std::string what = std::string("depthwise ") + args + " " + ggml_type_name(c.type);
        ASSERT_EQ(numpy_shape(im2col, 4), ref.at("y").shape) << what;
        ASSERT_EQ(numpy_shape(direct, 4), ref.at("y").shape) << what;
        // The wider F16 tolerance applies to the im2col path. The direct path works in F32 and is
        // held to 1e-4 for both kernel types.
        const float tol = c.type == GGML_TYPE_F16 ? 1e-2f : 1e-4f;
        expect_close(g.read(im2col), ref.at("y").data, tol, tol, what + " conv2d_dw");
        expect_close(g.read(direct), ref.at("y").data, 1e-4f, 1e-4f, what + " conv_direct_f32");
    }
}

// One sequence and a batch take different paths here. The batch is checked against the reference
// and then serves as the expected value for the single sequence, which ties both to the loops.
TEST_F(ConvolutionTest, Conv1dDepthwiseOneSequenceEqualsBatchedDirectPath) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int stride : {1, 2}) {
            GraphRun g;
            const int64_t k = 5, c = 6, l = 17;
            auto kernel = rand(g, {k, 1, c}, 0.5f, type);
            // The sequence index varies slowest, so the first l * c = 17 * 6 = 102 values are the
            // whole first sequence.
            auto pair = rand(g, {l, c, 2}, 1.0f);
            // The first sequence of the pair on its own.
            auto single = with(g, {l, c, 1}, std::vector<float>(pair.v.begin(), pair.v.begin() + l * c));
            ggml_tensor * one = conv1d_depthwise(g.ctx(), kernel, single, stride, 2, 1);
            ggml_tensor * two = conv1d_depthwise(g.ctx(), kernel, pair, stride, 2, 1);
            ASSERT_TRUE(g.compute({one, two}));
            // The kernel arrives as (c, 1, k); the script drops the middle axis to get one row of
            // k weights per channel.
            const auto ref = run_numpy(
                "k = inputs['k'][:, 0, :]\n"
                "outputs['y'] = ref.depthwise1d(inputs['x'], k, " +
                    std::to_string(stride) + ", 2)",
                {{"x", arr(pair)}, {"k", arr(kernel)}}, kConformerRef);
            const std::string what =
                std::string("conv1d_depthwise ") + ggml_type_name(type) + " stride=" + std::to_string(stride);
            // Padding of 2 on both sides adds 4: stride 1 keeps the 17 frames and stride 2 leaves
            // 16 / 2 + 1 = 9.
            ASSERT_EQ(two->ne[0], (l + 4 - 5) / stride + 1) << what;
            ASSERT_EQ(numpy_shape(two, 3), ref.at("y").shape) << what;
            const auto y1 = g.read(one), y2 = g.read(two);
            const float tol = type == GGML_TYPE_F16 ? 1e-2f : 1e-4f;
            expect_close(y2, ref.at("y").data, 1e-4f, 1e-4f, what + " batch (direct)");
            // The batch result is cut to the size of the single one, which is its first sequence.
            // `tol` widens for F16 because the im2col path rounds its columns, while the batch
            // above is held to 1e-4.
            expect_close(y1, std::vector<float>(y2.begin(), y2.begin() + static_cast<long>(y1.size())), tol, tol,
                         what + " one sequence (im2col) vs the batch");
        }
    }
}

}  // namespace
}  // namespace sornak::test
