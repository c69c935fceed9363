// The conformer convolution module against the formulas, over its pointwise, depthwise, norm,
// padding, mask and cache variants.
#include <gtest/gtest.h>

#include "graph/conformer.h"
#include "graph/conformer_fixture.h"

namespace sornak::test {
namespace {

using ConvModuleTest = GraphTest;

// The text is pasted into Python source, where the literals are capitalised.
std::string py_bool(bool b) { return b ? "True" : "False"; }

TEST_F(ConvModuleTest, MatchesTheFormulas) {
    struct Case {
        const char * what;
        int64_t b, kernel;
        bool direct_pw, direct_dw, layer_norm, biases;
        int left, right;
        bool pad_mask;
        ggml_type conv_type;
        bool own_kernels = false;  // a CPU primary's depthwise kernel, where it applies
        int64_t d = 16;
    };
    // Only shapes and values are checked here, not which kernel ran, so a case holds even where a
    // requested path does not apply. The case with 20 channels leaves a remainder of 4 after
    // vectors of 8 or 16, and the others use 16 channels.
    const Case cases[] = {
        {"one sequence, im2col pointwise, batch norm", 1, 5, false, false, false, true, -1, -1, false, GGML_TYPE_F32},
        {"one sequence, matrix pointwise, direct depthwise, layer norm", 1, 5, true, true, true, true, -1, -1, false,
         GGML_TYPE_F32},
        {"batch of two takes the matrix path, pad mask", 2, 5, false, false, false, true, -1, -1, true, GGML_TYPE_F32},
        {"batch of two, direct depthwise, no biases", 2, 3, false, true, true, false, -1, -1, true, GGML_TYPE_F32},
        {"causal context 2/0 without cache", 1, 3, false, false, false, true, 2, 0, true, GGML_TYPE_F32},
        {"asymmetric context 4/1, batch", 2, 5, true, true, false, true, 4, 1, false, GGML_TYPE_F32},
        {"F16 kernels, im2col", 1, 5, false, false, true, true, -1, -1, false, GGML_TYPE_F16},
        {"F16 kernels, matrix path", 2, 5, true, true, false, true, -1, -1, false, GGML_TYPE_F16},
        {"one side negative means symmetric", 1, 5, false, false, false, true, 4, -1, false, GGML_TYPE_F32},
        {"own kernel, batch, pad mask, channels past whole vectors", 2, 5, false, true, false, true, -1, -1, true,
         GGML_TYPE_F32, true, 20},
        {"own kernel, causal context 2/0, no biases, pad mask", 1, 3, true, true, false, false, 2, 0, true,
         GGML_TYPE_F32, true},
        {"own kernel, asymmetric context 4/1, F16 kernels", 2, 5, true, true, false, true, 4, 1, false, GGML_TYPE_F16,
         true},
        {"own kernels asked for with a layer norm", 2, 5, true, true, true, true, -1, -1, true, GGML_TYPE_F32, true},
    };
    for (const auto & c : cases) {
        GraphRun g;
        BlockShape shape;
        shape.kernel = c.kernel;
        shape.biases = c.biases;
        shape.conv_type = c.conv_type;
        shape.d = c.d;
        BlockFixture f(rnd_, g, shape);
        const int64_t d = shape.d, t = 11;
        auto x = rand(g, {d, t, c.b}, 1.0f);
        // A multiplicative mask, 1 for a real frame and 0 for padding, unlike the additive masks
        // of the attention tests. Only the first sequence loses frames 8 to 10, so a batch of two
        // also shows that sequences are masked separately.
        std::vector<float> mask_v(static_cast<size_t>(t * c.b), 1.0f);
        for (int64_t i = t - 3; i < t; ++i) mask_v[static_cast<size_t>(i)] = 0.0f;  // first sequence ends early
        auto mask = with(g, {t, 1, c.b, 1}, mask_v);
        ConformerAttnOptions opt;
        opt.d_model = static_cast<int32_t>(d);
        opt.n_heads = 4;
        opt.conv_kernel = static_cast<int32_t>(c.kernel);
        opt.conv_paths.direct_pointwise = c.direct_pw;
        opt.conv_paths.direct_depthwise = c.direct_dw;
        opt.conv_paths.cpu_primary = c.own_kernels;
        opt.conv_layer_norm = c.layer_norm;
        opt.conv_context_left = c.left;
        opt.conv_context_right = c.right;
        // The mask tensor is made in every case because the script reads it as an input, but the
        // module gets it only when the case asks for it.
        opt.conv_pad_mask = c.pad_mask ? mask.t : nullptr;
        ggml_tensor * y = conformer::conv_module(g.ctx(), x, f.w, opt);
        ASSERT_EQ(y->ne[0], d) << c.what;
        // One negative side is enough to select symmetric padding: 4 and -1 with kernel 5 become 2
        // and 2, and the 4 is ignored.
        const int64_t l = c.left < 0 || c.right < 0 ? (c.kernel - 1) / 2 : c.left;
        const int64_t r = c.left < 0 || c.right < 0 ? (c.kernel - 1) / 2 : c.right;
        // The length need not stay t. Context 4 and 1 with kernel 5 turns 11 frames into 11 + 4 +
        // 1 - 5 + 1 = 12, while 2 and 0 with kernel 3 keeps 11.
        ASSERT_EQ(y->ne[1], t + l + r - c.kernel + 1) << c.what;
        ASSERT_TRUE(g.compute({y})) << c.what;
        // The reference gets the original left and right values, negative ones included, so it has
        // to resolve symmetric padding by itself.
        const auto ref = run_numpy(std::string(kWeightsScript) + "m = inputs['mask'][0, :, 0, :]\n" +
                                       "outputs['y'] = ref.conv_module(inputs['x'], p, " + std::to_string(c.kernel) +
                                       ", " + std::to_string(c.left) + ", " + std::to_string(c.right) + ", " +
                                       py_bool(c.layer_norm) + ", m if " + py_bool(c.pad_mask) + " else None)",
                                   f.with({{"x", arr(x)}, {"mask", arr(mask)}}), kConformerRef);
        // Rounding the kernels to F16 costs precision, so those cases get a bound a hundred times
        // wider.
        const float tol = c.conv_type == GGML_TYPE_F16 ? 2e-2f : 2e-4f;
        expect_close(g.read(y), ref.at("y").data, tol, tol, c.what);
    }
}

// A loaded model's F32 pointwise weights sit in CPU memory before the graph is built; the module
// then takes the host library's product.
TEST_F(ConvModuleTest, PointwiseWeightsInCpuMemoryMatchTheFormulas) {
    GraphRun g;
    BlockShape shape;
    BlockFixture f(rnd_, g, shape);
    const int64_t d = shape.d, t = 11, b = 2;
    // Filled from the fixture's own arrays, so the weights differ only in where they are stored
    // and the reference script needs no change. The first has 2 * d outputs because the gate that
    // follows halves them again.
    const CpuWeight pw1(GGML_TYPE_F32, {1, d, 2 * d}, f.arrays.at("w_pw1_w").data);
    const CpuWeight pw2(GGML_TYPE_F32, {1, d, d}, f.arrays.at("w_pw2_w").data);
    f.w.pointwise1_w = pw1;
    f.w.pointwise2_w = pw2;
    auto x = rand(g, {d, t, b}, 1.0f);
    ConformerAttnOptions opt;
    opt.d_model = static_cast<int32_t>(d);
    opt.n_heads = 4;
    opt.conv_kernel = static_cast<int32_t>(shape.kernel);
    opt.conv_paths.direct_pointwise = true;
    opt.conv_paths.direct_depthwise = true;
    ggml_tensor * y = conformer::conv_module(g.ctx(), x, f.w, opt);
    ASSERT_TRUE(g.compute({y}));
    int host_products = 0;
    // Counted after compute(), since nothing earlier in this test adds nodes to the graph.
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i)
        host_products += ggml_graph_node(g.graph(), i)->op == GGML_OP_CUSTOM;
    // One custom node for each pointwise convolution. Matching values alone would not show that
    // the host product was used, because the other paths give the same result.
    EXPECT_EQ(host_products, 2);
    const auto ref = run_numpy(std::string(kWeightsScript) + "outputs['y'] = ref.conv_module(inputs['x'], p, " +
                                   std::to_string(shape.kernel) + ", -1, -1, False, None)",
                               f.with({{"x", arr(x)}}), kConformerRef);
    expect_close(g.read(y), ref.at("y").data, 2e-4f, 2e-4f, "host product");
}

TEST_F(ConvModuleTest, CacheReplacesLeftPaddingAndReceivesTheNewestFrames) {
    // Both kernel paths must read and write the cache in the same layout, time first and then
    // channels.
    for (bool direct : {false, true}) {
        GraphRun g;
        BlockShape shape;
        shape.kernel = 5;
        BlockFixture f(rnd_, g, shape);
        const int64_t d = shape.d, t = 6, left = 4;
        auto x = rand(g, {d, t, 1}, 1.0f);
        auto cache = rand(g, {left, d, 1}, 1.0f);
        // Created without data, because the graph itself fills it with the frames for the next
        // call.
        ggml_tensor * cache_out = g.input(GGML_TYPE_F32, {left, d, 1});
        ConformerAttnOptions opt;
        opt.d_model = static_cast<int32_t>(d);
        opt.n_heads = 4;
        opt.conv_kernel = 5;
        opt.conv_paths.direct_pointwise = direct;
        opt.conv_paths.direct_depthwise = direct;
        opt.conv_context_left = static_cast<int32_t>(left);
        opt.conv_context_right = 0;
        opt.conv_cache = cache;
        opt.conv_cache_out = cache_out;
        // The module adds the cache write to this graph, as y itself does not depend on it.
        opt.cache_graph = g.graph();
        ggml_tensor * y = conformer::conv_module(g.ctx(), x, f.w, opt);
        ASSERT_TRUE(g.compute({y, cache_out}));
        // The cache holds gated activations, the input of the depthwise convolution, and not
        // frames of x. The expected write is the last 4 of the 4 cached and 6 new frames, which
        // are new frames 2 to 5, so nothing of the old cache remains.
        const auto ref = run_numpy(std::string(kWeightsScript) +
                                       "c = inputs['cache'][0]\n"
                                       "outputs['y'] = ref.conv_module(inputs['x'], p, 5, 4, 0, cache=c[None])\n"
                                       "g = ref.gated(inputs['x'], p)[0].T\n"
                                       "outputs['cache_out'] = np.concatenate([c, g], axis=1)[:, -4:]",
                                   f.with({{"x", arr(x)}, {"cache", arr(cache)}}), kConformerRef);
        const std::string what = direct ? "direct paths" : "im2col paths";
        expect_close(g.read(y), ref.at("y").data, 2e-4f, 2e-4f, what + " output");
        // Only the steps up to the gate affect the cache, so its bound is tighter than that of the
        // output.
        expect_close(g.read(cache_out), ref.at("cache_out").data, 1e-5f, 1e-5f, what + " cache write");
    }
}

}  // namespace
}  // namespace sornak::test
