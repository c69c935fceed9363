// Our own convolution kernels against numpy convolution loops: both paddings, widths that do and
// do not fill whole vectors, batches, ReLU, masks given as views or shared by a batch, F16
// kernels, both output layouts of the 1×1 convolution, and thread counts that leave threads idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "kernels/cpu_conv_kernels.h"

namespace sornak::test {
namespace {

// Builds small ggml graphs around conv3x3_stride2, pointwise_conv and depthwise_over_time and
// compares what they compute with a numpy script run on the same values. Each case starts a fresh
// GraphRun, draws its tensors, checks the output's shape and only then computes. The numpy inputs
// go into a map under the names the script reads, with their dimensions reversed, because ggml
// lists the fastest-varying dimension first. row_mask and epilogue serve the first two tests and
// must agree: one fills inputs['mask'], the other emits the line that reads it.
class CpuConvKernelsTest : public GraphTest {
  protected:
    // A skip raised in SetUp keeps the test body from running, so no kernel is called on a CPU
    // without the instructions.
    void SetUp() override {
        if (!cpu_conv_kernels_supported()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    }

    // A (1, rows, 1, n) view, two rows into a longer input, of 0/1 values; `in` gets its numpy
    // form (n, 1, rows, 1).
    ggml_tensor * row_mask(GraphRun & g, int64_t rows, int64_t n, std::map<std::string, Array> & in) {
        // `all` backs the longer tensor, with two rows before the view and one after it in each
        // sequence; `used` holds only the rows the view shows, for numpy.
        std::vector<float> all, used;
        for (int64_t s = 0; s < n; ++s)
            for (int64_t r = 0; r < rows + 3; ++r) {
                // The zeros shift with the sequence: for s = 0 they fall on r = 5, 10 and so on,
                // view rows 3 and 8, and for s = 1 on r = 6 and 11, view rows 4 and 9. A kernel
                // that applied one sequence's mask to another would therefore differ from the
                // reference.
                const float v = (r * 7 + s * 3) % 5 == 0 ? 0.0f : 1.0f;
                all.push_back(v);
                if (r >= 2 && r < rows + 2) used.push_back(v);
            }
        ggml_tensor * t = with(g, {1, rows + 3, 1, n}, all);
        in["mask"] = arr({n, 1, rows, 1}, used);
        // The strides are the parent's, so stepping to the next sequence also passes the three
        // spare rows. A kernel that took the mask for packed data would read the wrong rows from
        // the second sequence on.
        return ggml_view_4d(g.ctx(), t, 1, rows, 1, n, t->nb[1], t->nb[2], t->nb[3], 2 * t->nb[1]);
    }
};

// numpy lines that finish y with the bias, ReLU and mask.
std::string epilogue(bool relu, bool mask) {
    std::string s = "y = y + inputs['b'][None, :, None, None]\n";
    if (relu) s += "y = np.maximum(y, 0)\n";
    // The mask comes after bias and ReLU, so a masked row ends at zero rather than at the bias.
    if (mask) s += "y = y * inputs['mask']\n";
    return s;
}

TEST_F(CpuConvKernelsTest, Conv3x3Stride2MatchesConvolutionLoops) {
    struct Case {
        const char * what;
        int64_t w, h, c, n;
        int pad;
        bool depthwise, relu, mask;
        ggml_type kernel_type;
        int threads;
    };
    const Case cases[] = {
        {"first conv, whole vectors", 32, 11, 5, 1, 1, false, true, false, GGML_TYPE_F32, 4},
        {"first conv, odd width, batch, mask", 37, 9, 3, 2, 1, false, true, true, GGML_TYPE_F32, 3},
        {"first conv, causal padding, F16 kernel", 20, 7, 4, 1, 2, false, true, true, GGML_TYPE_F16, 2},
        {"first conv, more threads than rows", 9, 4, 2, 1, 1, false, false, false, GGML_TYPE_F32, 8},
        {"depthwise, no ReLU, mask, batch", 40, 10, 6, 2, 1, true, false, true, GGML_TYPE_F32, 4},
        {"depthwise, causal padding, odd sizes", 17, 13, 3, 1, 2, true, false, false, GGML_TYPE_F32, 1},
        {"depthwise, F16 kernel, ReLU, more threads than channels", 33, 5, 2, 1, 1, true, true, false, GGML_TYPE_F16,
         6},
    };
    for (const Case & c : cases) {
        GraphRun g;
        std::map<std::string, Array> in;
        // The plain convolution reads one input channel and makes c.c outputs from it, while the
        // depthwise one pairs channel i with kernel i. The kernel has the same shape in both.
        const Tensor x = rand(g, {c.w, c.h, c.depthwise ? c.c : 1, c.n}, 1.0f);
        const Tensor k = rand(g, {3, 3, 1, c.c}, 0.5f, c.kernel_type);
        const Tensor b = rand(g, {c.c}, 0.3f);
        // The division rounds down: h = 11 with pad 1 gives 10 / 2 + 1 = 6 rows, and h = 10 gives
        // 9 / 2 + 1 = 5.
        const int64_t oh = (c.h + 2 * c.pad - 3) / 2 + 1;
        // The mask applies to the output, so it has oh rows, not c.h. row_mask also adds the numpy
        // mask to `in` as a side effect.
        ConvEpilogue after{b, c.relu, c.mask ? row_mask(g, oh, c.n, in) : nullptr};
        ggml_tensor * y = conv3x3_stride2(g.ctx(), k, x, c.pad, c.depthwise, after);
        ASSERT_EQ(y->ne[0], (c.w + 2 * c.pad - 3) / 2 + 1) << c.what;
        ASSERT_EQ(y->ne[1], oh) << c.what;
        ASSERT_EQ(y->ne[2], c.c) << c.what;
        ASSERT_EQ(y->ne[3], c.n) << c.what;
        ASSERT_TRUE(g.compute({y}, c.threads)) << c.what;
        in["x"] = arr({c.n, c.depthwise ? c.c : 1, c.h, c.w}, x.v);
        in["k"] = arr({c.c, 1, 3, 3}, k.v);
        in["b"] = arr(b);
        const std::string p = std::to_string(c.pad);
        const auto ref = run_numpy(std::string(c.depthwise ? "y = ref.depthwise2d" : "y = ref.conv2d") +
                                       "(inputs['x'], inputs['k'], (2, 2), (" + p + ", " + p + "))\n" +
                                       epilogue(c.relu, c.mask) + "outputs['y'] = y",
                                   in, kConformerRef);
        expect_close(g.read(y), ref.at("y").data, 1e-5f, 1e-5f, c.what);
    }
}

TEST_F(CpuConvKernelsTest, PointwiseConvMatchesAMatrixProductInBothLayouts) {
    struct Case {
        const char * what;
        int64_t w, h, c, oc, n;
        // Chooses the output order: (W, OC, H, N) in ggml's terms when true, (W, H, OC, N) when
        // false.
        bool channels_before_rows, relu, mask;
        ggml_type kernel_type;
        int threads;
    };
    const Case cases[] = {
        {"frames by channel", 16, 9, 24, 20, 1, false, true, false, GGML_TYPE_F32, 4},
        {"frames by channel, batch, mask, uneven rows per thread", 7, 11, 8, 12, 2, false, true, true, GGML_TYPE_F32,
         3},
        {"channels within each frame", 16, 6, 32, 24, 1, true, true, true, GGML_TYPE_F32, 4},
        {"channels within each frame, batch, F16 kernel, no ReLU", 5, 4, 9, 6, 2, true, false, false, GGML_TYPE_F16, 2},
        {"more threads than rows", 3, 2, 4, 5, 1, false, true, false, GGML_TYPE_F32, 8},
    };
    for (const Case & c : cases) {
        GraphRun g;
        std::map<std::string, Array> in;
        const Tensor x = rand(g, {c.w, c.h, c.c, c.n}, 1.0f);
        const Tensor k = rand(g, {1, 1, c.c, c.oc}, 0.5f, c.kernel_type);
        const Tensor b = rand(g, {c.oc}, 0.3f);
        // A 1×1 kernel keeps the row count, so here the mask has as many rows as the input.
        ConvEpilogue after{b, c.relu, c.mask ? row_mask(g, c.h, c.n, in) : nullptr};
        ggml_tensor * y = pointwise_conv(g.ctx(), k, x, c.channels_before_rows, after);
        ASSERT_EQ(y->ne[0], c.w) << c.what;
        ASSERT_EQ(y->ne[1], c.channels_before_rows ? c.oc : c.h) << c.what;
        ASSERT_EQ(y->ne[2], c.channels_before_rows ? c.h : c.oc) << c.what;
        ASSERT_EQ(y->ne[3], c.n) << c.what;
        ASSERT_TRUE(g.compute({y}, c.threads)) << c.what;
        in["x"] = arr({c.n, c.c, c.h, c.w}, x.v);
        in["k"] = arr({c.oc, c.c, 1, 1}, k.v);
        in["b"] = arr(b);
        // (N, OC, H, W), or (N, H, OC, W) with the channels of each frame side by side.
        const auto ref = run_numpy("y = ref.conv2d(inputs['x'], inputs['k'])\n" + epilogue(c.relu, c.mask) +
                                       (c.channels_before_rows ? "y = y.transpose(0, 2, 1, 3)\n" : "") +
                                       "outputs['y'] = np.ascontiguousarray(y)",
                                   in, kConformerRef);
        // The comparison runs over flat values, so the reference must already be transposed and
        // contiguous in the layout the kernel wrote.
        expect_close(g.read(y), ref.at("y").data, 1e-5f, 1e-5f, c.what);
    }
}

TEST_F(CpuConvKernelsTest, DepthwiseOverTimeMatchesConvolutionLoops) {
    struct Case {
        const char * what;
        int64_t d, t, b, k;
        // Frames of padding before and after the input; left = k - 1 with right = 0 makes the
        // convolution causal.
        int left, right;
        bool bias;
        int mask_batch;  // 0: no mask; 1: one mask for the whole batch; b: one per sequence
        ggml_type kernel_type;
        int threads;
    };
    const Case cases[] = {
        {"symmetric, whole vectors", 16, 12, 1, 5, 2, 2, true, 0, GGML_TYPE_F32, 4},
        {"channels past whole vectors, batch, a mask each", 21, 9, 2, 3, 1, 1, true, 2, GGML_TYPE_F32, 3},
        {"causal, no bias, one mask for the batch, F16 kernel", 8, 7, 2, 4, 3, 0, false, 1, GGML_TYPE_F16, 2},
        {"more threads than frames, kernel longer than the input", 9, 3, 1, 5, 4, 1, true, 1, GGML_TYPE_F32, 8},
    };
    for (const Case & c : cases) {
        GraphRun g;
        std::map<std::string, Array> in;
        const Tensor x = rand(g, {c.d, c.t, c.b}, 1.0f);
        const Tensor k = rand(g, {c.k, 1, c.d}, 0.5f, c.kernel_type);
        const Tensor bias = rand(g, {c.d}, 0.3f);
        const Tensor scale = rnd_.near_one(g, c.d);
        const Tensor shift = rand(g, {c.d}, 0.3f);
        ggml_tensor * mask = nullptr;
        std::string script = "x = inputs['x'].transpose(0, 2, 1)\n";  // (B, D, T)
        if (c.mask_batch) {
            std::vector<float> m;
            for (int64_t s = 0; s < c.mask_batch; ++s)
                for (int64_t f = 0; f < c.t; ++f) m.push_back(f + s + 2 < c.t ? 1.0f : 0.0f);
            mask = with(g, {c.t, 1, c.mask_batch}, m);
            in["mask"] = arr({c.mask_batch, 1, c.t}, m);
            // Unlike the masks of the other two tests, this one is applied to the input before the
            // convolution, so an output frame past the mask can still take values from kept
            // neighbours.
            script += "x = x * inputs['mask']\n";
        }
        ggml_tensor * y =
            depthwise_over_time(g.ctx(), k, x, c.left, c.right, mask, c.bias ? bias.t : nullptr, scale, shift);
        ASSERT_EQ(y->ne[0], c.d) << c.what;
        // The padding decides whether the length is kept: 12 + 2 + 2 - 5 + 1 = 12 for the
        // symmetric case, but 3 + 4 + 1 - 5 + 1 = 4 frames from 3 in the last one.
        ASSERT_EQ(y->ne[1], c.t + c.left + c.right - c.k + 1) << c.what;
        ASSERT_EQ(y->ne[2], c.b) << c.what;
        ASSERT_TRUE(g.compute({y}, c.threads)) << c.what;
        in["x"] = arr({c.b, c.t, c.d}, x.v);
        in["k"] = arr({c.d, c.k}, k.v);
        in["bias"] = arr(bias);
        in["scale"] = arr(scale);
        in["shift"] = arr(shift);
        script += "y = ref.depthwise1d(x, inputs['k'], 1, " + std::to_string(c.left) + ", 1, " +
                  std::to_string(c.right) + ")\n";
        // The bias goes in before scale and shift, so it is scaled along with the sum.
        if (c.bias) script += "y = y + inputs['bias'][None, :, None]\n";
        script +=
            "y = y * inputs['scale'][None, :, None] + inputs['shift'][None, :, None]\n"
            "outputs['y'] = np.ascontiguousarray(y.transpose(0, 2, 1))";
        const auto ref = run_numpy(script, in, kConformerRef);
        expect_close(g.read(y), ref.at("y").data, 1e-5f, 1e-5f, c.what);
    }
}

}  // namespace
}  // namespace sornak::test
