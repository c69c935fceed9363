// Small graph builders: naming, layer norm, half-step feed-forward, per-channel affine, and the
// convolution-path switches.
#include "graph/helpers.h"

#include <gtest/gtest.h>

#include "graph/convolution.h"
#include "graph/graph_fixture.h"

namespace sornak::test {
namespace {

using HelpersTest = GraphTest;

// Checks the small graph builders in two ways: by the operations they create, without computing
// anything, and by their computed values against numpy formulas. The switch tests set pairs of
// environment variables and check which convolution path is chosen. There a force variable that is
// on beats the disable variable, and the default counts only when neither is on.
TEST_F(HelpersTest, NameTensorNamesOnlyRealTensors) {
    GraphRun g;
    // Null passes through, so a caller can name an optional tensor without testing it first.
    EXPECT_EQ(name_tensor(nullptr, "nothing"), nullptr);
    ggml_tensor * t = g.input(GGML_TYPE_F32, {4});
    EXPECT_EQ(name_tensor(t, "enc.x"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.x");
}

// Only the shape of the graph is examined. Without a bias the multiplication by the weight must be
// the last node, with no addition after it; with one, the addition comes last and takes the bias
// as its second operand.
TEST_F(HelpersTest, LayerNormWithoutBiasEndsWithTheScale) {
    GraphRun g;
    ggml_tensor * x = g.input(GGML_TYPE_F32, {8, 3});
    ggml_tensor * w = g.input(GGML_TYPE_F32, {8});
    ggml_tensor * b = g.input(GGML_TYPE_F32, {8});
    ggml_tensor * plain = layer_norm(g.ctx(), x, w, nullptr);
    EXPECT_EQ(plain->op, GGML_OP_MUL);
    EXPECT_EQ(plain->src[0]->op, GGML_OP_NORM);
    ggml_tensor * biased = layer_norm(g.ctx(), x, w, b);
    EXPECT_EQ(biased->op, GGML_OP_ADD);
    EXPECT_EQ(biased->src[1], b);
}

TEST_F(HelpersTest, NormsFeedForwardAndAffineMatchTheFormulas) {
    GraphRun g;
    // The sizes all differ, so a swapped axis can't pass by accident.
    const int64_t d = 12, f = 20, t = 7, b = 2;
    auto x = rand(g, {d, t, b}, 2.0f);
    auto nw = rand(g, {d}), nb = rand(g, {d});
    auto w1 = rand(g, {d, f}), b1 = rand(g, {f}), w2 = rand(g, {f, d}), b2 = rand(g, {d});
    // The fixture rounds these values to F16 before keeping them, so numpy works with the same
    // weight the tensor stores.
    auto w1h = rand(g, {d, f}, 0.5f, GGML_TYPE_F16);
    // Here time is the first ggml dimension and channels the second, unlike x. In numpy order that
    // is (b, d, t), so the script stretches scale and shift over the middle axis.
    auto xs = rand(g, {t, d, b}), scale = rand(g, {d}), shift = rand(g, {d});
    ggml_context * ctx = g.ctx();
    ggml_tensor * ln = layer_norm(ctx, x, nw, nb);
    ggml_tensor * ln0 = layer_norm(ctx, x, nw, nullptr);
    ggml_tensor * ff = ff_half_step(ctx, x, nw, nb, w1, b1, w2, b2);
    ggml_tensor * ff0 = ff_half_step(ctx, x, nw, nullptr, w1h, nullptr, w2, nullptr);
    ggml_tensor * ss = scale_shift(ctx, xs, scale, shift);
    // All five outputs are computed in one run and share the input x where they use it.
    ASSERT_TRUE(g.compute({ln, ln0, ff, ff0, ss}));

    const auto ref = run_numpy(R"(
i = inputs
outputs['ln'] = ref.layer_norm(i['x'], i['nw'], i['nb'])
outputs['ln0'] = ref.layer_norm(i['x'], i['nw'])
outputs['ff'] = ref.ff_half_step(i['x'], i['nw'], i['nb'], i['w1'], i['b1'], i['w2'], i['b2'])
outputs['ff0'] = ref.ff_half_step(i['x'], i['nw'], None, i['w1h'], None, i['w2'], None)
outputs['ss'] = i['xs'] * i['scale'][None, :, None] + i['shift'][None, :, None]
)",
                               {{"x", arr(x)},
                                {"nw", arr(nw)},
                                {"nb", arr(nb)},
                                {"w1", arr(w1)},
                                {"b1", arr(b1)},
                                {"w2", arr(w2)},
                                {"b2", arr(b2)},
                                {"w1h", arr(w1h)},
                                {"xs", arr(xs)},
                                {"scale", arr(scale)},
                                {"shift", arr(shift)}},
                               kConformerRef);
    expect_close(g.read(ln), ref.at("ln").data, 1e-4f, 1e-4f, "layer_norm");
    expect_close(g.read(ln0), ref.at("ln0").data, 1e-4f, 1e-4f, "layer_norm without bias");
    expect_close(g.read(ff), ref.at("ff").data, 1e-4f, 1e-4f, "ff_half_step");
    // The tolerance is twenty times that of the F32 feed-forward above, leaving room for F16
    // arithmetic.
    expect_close(g.read(ff0), ref.at("ff0").data, 2e-3f, 2e-3f, "ff_half_step, F16 weight, no biases");
    expect_close(g.read(ss), ref.at("ss").data, 1e-5f, 1e-5f, "scale_shift");
}

TEST(ConvSwitchTest, EnvSwitchFollowsForceThenDisable) {
    struct Case {
        const char * force;
        const char * disable;
        bool fallback;
        bool expected;
    };
    // An empty value or one starting with 0 is not on: force "0x" gives way to disable "true", so
    // the result is false despite a true fallback. Force "1" with disable "1" is true, as force is
    // looked at first. Disable "0" leaves the fallback of true in place.
    const Case cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
        {"0", nullptr, false, false},   {nullptr, "1", true, false},      {nullptr, "0", true, true},
        {"1", "1", false, true},        {"yes", "1", true, true},         {"", nullptr, false, false},
        {"0x", "true", true, false},
    };
    for (const auto & c : cases) {
        // Null unsets the variable, so settings from outside can't reach a case, and both are
        // restored at the end of each iteration.
        ScopedEnv f("SORNAK_CONV_DIRECT_DW", c.force);
        ScopedEnv d("SORNAK_CONV_NO_DIRECT_DW", c.disable);
        EXPECT_EQ(env_switch("SORNAK_CONV_DIRECT_DW", "SORNAK_CONV_NO_DIRECT_DW", c.fallback), c.expected)
            << "force=" << (c.force ? c.force : "unset") << " disable=" << (c.disable ? c.disable : "unset")
            << " fallback=" << c.fallback;
    }
}

// The default here comes from the backend's name: direct unless it is a Vulkan one, and direct
// when the name is null.
TEST(ConvSwitchTest, DirectPointwiseDependsOnSwitchesAndVulkan) {
    struct Case {
        const char * force;
        const char * disable;
        const char * backend;
        bool expected;
    };
    // "Vulkan0" turns the direct path off but "vulkan" doesn't, so the match depends on case.
    // Force "1" brings it back on Vulkan, while force "0" merely leaves the default, which is
    // false there. Force "2" counts as on and beats disable "1".
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true}, {nullptr, nullptr, "CPU", true}, {nullptr, nullptr, "Vulkan0", false},
        {"0", nullptr, "Vulkan0", false},  {"1", nullptr, "Vulkan0", true}, {"2", "1", "CPU", true},
        {nullptr, "1", "CPU", false},      {nullptr, "0", "CPU", true},     {nullptr, nullptr, "vulkan", true},
    };
    for (const auto & c : cases) {
        ScopedEnv f("SORNAK_CONV_DIRECT_PW", c.force);
        ScopedEnv d("SORNAK_CONV_NO_DIRECT_PW", c.disable);
        EXPECT_EQ(use_direct_pointwise(c.backend), c.expected)
            << "force=" << (c.force ? c.force : "unset") << " disable=" << (c.disable ? c.disable : "unset")
            << " backend=" << (c.backend ? c.backend : "null");
    }
}

}  // namespace
}  // namespace sornak::test
