// The SAN-M builders against a numpy reference written from the formulas: the FSMN memory, the
// self-attention and both layer forms over one sequence and a batch (flash and explicit
// attention, attention and FSMN masks, F16 weights, a one-tap kernel, null norm biases), the
// LayerNorm's epsilon, and the position table counted from 1.
#include "graph/sanm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"

namespace sornak::test {
namespace {

using SanmTest = GraphTest;

// Adjacent string literals join at compile time, so SORNAK_TEST_PYTHON_DIR must expand to a
// literal; the scripts below call the loaded module as `ref`.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/sanm_ref.py";

// The enumerator's number goes to the script as `kind`: 0, 1 and 2 are tested there and anything
// else counts as the first-layer form. Reordering or inserting a value means changing the script
// too.
enum class Builder { kFsmn, kAttention, kLayer, kFirstLayer };

// Replays every case in one numpy run. Keys carry a per-case prefix, so for case 3 the input
// "c3.w.qkv.w" loses its first five characters and reaches the reference as "qkv.w". An absent
// mask comes back from `get` as None, which is how a case without masks is expressed.
const char * const kScript = R"(
for case in range(int(inputs['cases'][0])):
    p = 'c%d.' % case
    w = {k[len(p) + 2:]: v for k, v in inputs.items() if k.startswith(p + 'w.')}
    mask, fsmn_mask = inputs.get(p + 'mask'), inputs.get(p + 'fsmn_mask')
    heads, kind, x = int(inputs[p + 'heads'][0]), int(inputs[p + 'kind'][0]), inputs[p + 'x']
    if kind == 0:
        y = ref.fsmn_memory(x, w['fsmn'], fsmn_mask)
    elif kind == 1:
        y = ref.self_attention(x, w, heads, mask, fsmn_mask)
    elif kind == 2:
        y = ref.encoder_layer(x, w, heads, mask, fsmn_mask)
    else:
        y = ref.encoder_layer_first(x, w, heads, mask, fsmn_mask)
    outputs['y%d' % case] = y
)";

// Each case builds and computes its own graph, while its inputs pile up in `in` and its outputs in
// `results`. The reference runs once after the loop, and the two lists are matched by case index.
TEST_F(SanmTest, BuildersMatchTheReference) {
    // The table fills these fields by position, so a new field belongs at the end with a default.
    // `b` is the number of sequences, `t` the frames, `d_in` the input width, `a` the attention
    // width and `k` the FSMN taps.
    struct Case {
        const char * what;
        Builder builder;
        int64_t b, t, d_in, a, heads, k;
        bool flash, attn_mask, fsmn_mask, norm_biases = true;
        ggml_type weights = GGML_TYPE_F32;  // the matrices and the FSMN kernel
    };
    // Only the first-layer cases may have `d_in` different from `a`. A case with `attn_mask` needs
    // at least two sequences, because the mask code below writes into the second one.
    const std::vector<Case> cases = {
        {"memory of one sequence", Builder::kFsmn, 1, 9, 16, 16, 2, 5, false, false, false},
        {"memory of a batch with its mask", Builder::kFsmn, 2, 9, 16, 16, 2, 5, false, false, true},
        {"memory with one tap", Builder::kFsmn, 2, 7, 8, 8, 2, 1, false, false, true},
        {"attention, flash", Builder::kAttention, 1, 8, 16, 16, 4, 3, true, false, false},
        {"attention, explicit, masks added before the scale", Builder::kAttention, 2, 8, 16, 16, 4, 3, false, true,
         true},
        {"layer of one sequence, flash", Builder::kLayer, 1, 10, 16, 16, 2, 5, true, false, false},
        {"layer of a batch, masks", Builder::kLayer, 2, 10, 16, 16, 2, 5, false, true, true},
        {"an attention mask keeps flash off", Builder::kLayer, 2, 10, 16, 16, 2, 3, true, true, false},
        {"layer without norm biases", Builder::kLayer, 1, 6, 8, 8, 2, 3, false, false, false, false},
        {"F16 weights, one sequence", Builder::kLayer, 1, 7, 16, 16, 2, 5, true, false, false, true, GGML_TYPE_F16},
        {"F16 weights, batch", Builder::kLayer, 2, 7, 16, 16, 2, 5, true, false, false, true, GGML_TYPE_F16},
        {"first layer widens 12 to 16", Builder::kFirstLayer, 2, 9, 12, 16, 4, 5, true, false, true},
        {"first layer of one sequence, one tap", Builder::kFirstLayer, 1, 5, 24, 16, 2, 1, false, false, false},
    };
    // Inputs travel as float arrays, so the case count is stored as a float and turned back into
    // an int by the script.
    std::map<std::string, Array> in = {{"cases", arr({1}, {static_cast<float>(cases.size())})}};
    std::vector<std::vector<float>> results;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string p = "c" + std::to_string(i) + ".";
        GraphRun g;
        // The memory block runs after the projection in a layer and works at the attention width;
        // the other builders take the layer's input width. `f` is the feed-forward width.
        const int64_t f = 24, width = c.builder == Builder::kFsmn ? c.a : c.d_in;
        auto x = rand(g, {width, c.t, c.b}, 1.0f);
        SanmLayerWeights w;
        // Creates a random tensor, puts it in the builder's slot and records the same values for
        // numpy, so both sides see one set of weights. The name must be the key the reference
        // looks up.
        const auto weight = [&](ggml_tensor ** slot, const char * name, std::vector<int64_t> shape, ggml_type type,
                                float scale = 0.3f) {
            Tensor t = rand(g, std::move(shape), scale, type);
            *slot = t;
            in[p + "w." + name] = arr(t);
        };
        // The gain is drawn near one. Without biases the slot is left as it was and no key is
        // recorded, so the builder and the reference both take their bias-free path.
        const auto norm = [&](ggml_tensor ** wt, ggml_tensor ** bt, const char * wn, const char * bn, int64_t n) {
            Tensor t = rnd_.near_one(g, n);
            *wt = t;
            in[p + "w." + wn] = arr(t);
            if (c.norm_biases) weight(bt, bn, {n}, GGML_TYPE_F32, 0.2f);
        };
        norm(&w.norm1_w, &w.norm1_b, "norm1.w", "norm1.b", c.d_in);
        // Query, key and value share one matrix, hence three times the attention width: the case
        // that widens 12 to 16 has a 12 × 48 matrix here.
        weight(&w.qkv_w, "qkv.w", {c.d_in, 3 * c.a}, c.weights);
        weight(&w.qkv_b, "qkv.b", {3 * c.a}, GGML_TYPE_F32, 0.2f);
        weight(&w.out_w, "out.w", {c.a, c.a}, c.weights);
        weight(&w.out_b, "out.b", {c.a}, GGML_TYPE_F32, 0.2f);
        // One filter of `k` taps for each of the `a` channels, with the middle dimension of 1
        // meaning that channels do not mix.
        weight(&w.fsmn, "fsmn", {c.k, 1, c.a}, c.weights, 0.5f);
        norm(&w.norm2_w, &w.norm2_b, "norm2.w", "norm2.b", c.a);
        weight(&w.ff1_w, "ff1.w", {c.a, f}, c.weights);
        weight(&w.ff1_b, "ff1.b", {f}, GGML_TYPE_F32, 0.2f);
        weight(&w.ff2_w, "ff2.w", {f, c.a}, c.weights);
        weight(&w.ff2_b, "ff2.b", {c.a}, GGML_TYPE_F32, 0.2f);
        SanmAttnParams params;
        params.n_heads = static_cast<int32_t>(c.heads);
        params.attn_width = static_cast<int32_t>(c.a);
        params.kernel_size = static_cast<int32_t>(c.k);
        params.use_flash = c.flash;
        if (c.attn_mask) {
            // Finite penalties (so their order against the scale shows), one key shut for the second sequence.
            std::vector<float> m = rnd_.values(static_cast<size_t>(c.t * c.t * c.b), 2.0f);
            // Shuts the last key for every query of the second sequence. With t = 8 and q = 0 the
            // index is 8 · 8 + 7 = 71, the end of that sequence's first row. The other keys stay
            // finite, so no softmax row is left empty.
            for (int64_t q = 0; q < c.t; ++q) m[static_cast<size_t>((c.t + q) * c.t + c.t - 1)] = -INFINITY;
            // Keys run fastest, then queries; the dimension of 1 lets one mask serve all heads of
            // a sequence.
            Tensor t = with(g, {c.t, c.t, 1, c.b}, m);
            params.attn_mask = t;
            in[p + "mask"] = arr(t);
        }
        if (c.fsmn_mask) {
            std::vector<float> m(static_cast<size_t>(c.t * c.b), 1.0f);
            // With t = 9 this clears frames 6, 7 and 8. The index has no sequence offset, so only
            // the first sequence is shortened and the second keeps its ones.
            for (int64_t j = c.t - 3; j < c.t; ++j) m[static_cast<size_t>(j)] = 0.0f;  // the first sequence ends early
            Tensor t = with(g, {1, c.t, c.b}, m);
            params.fsmn_mask = t;
            in[p + "fsmn_mask"] = arr(t);
        }
        ggml_tensor * y = nullptr;
        switch (c.builder) {
            case Builder::kFsmn:
                y = sanm::fsmn_memory(g.ctx(), x, w.fsmn, params.kernel_size, params.fsmn_mask);
                break;
            case Builder::kAttention:
                y = sanm::self_attention(g.ctx(), x, w, params);
                break;
            case Builder::kLayer:
                y = sanm::encoder_layer(g.ctx(), x, w, params);
                break;
            case Builder::kFirstLayer:
                y = sanm::encoder_layer_first(g.ctx(), x, w, params);
                break;
        }
        // The output has the attention width even when the input was 12 or 24 wide.
        ASSERT_EQ(y->ne[0], c.a);
        ASSERT_EQ(y->ne[1], c.t);
        ASSERT_EQ(y->ne[2], c.b);
        ASSERT_TRUE(g.compute({y}));
        // Matching numbers alone would not show which attention ran, so the graph's nodes are
        // searched for the flash operation.
        bool flash_used = false;
        for (int n = 0; n < ggml_graph_n_nodes(g.graph()); ++n)
            flash_used = flash_used || ggml_graph_node(g.graph(), n)->op == GGML_OP_FLASH_ATTN_EXT;
        // Flash must appear exactly when it was asked for, the builder contains attention and no
        // attention mask is set; asking for it together with a mask has to fall back to the
        // explicit form.
        EXPECT_EQ(flash_used, c.builder != Builder::kFsmn && c.flash && !c.attn_mask);
        in[p + "x"] = arr(x);
        in[p + "heads"] = arr({1}, {static_cast<float>(c.heads)});
        in[p + "kind"] = arr({1}, {static_cast<float>(c.builder)});
        // The values are copied out here because the graph ends with this iteration.
        results.push_back(g.read(y));
    }
    const auto ref = run_numpy(kScript, in, kRef);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // F16 keeps only about 11 significant bits, so those cases get a wider tolerance.
        const float tol = cases[i].weights == GGML_TYPE_F16 ? 1e-2f : 2e-4f;
        expect_close(results[i], ref.at("y" + std::to_string(i)).data, tol, tol);
    }
}

// Rows that differ by 1e-4 have a variance far below 1e-5: only an epsilon of 1e-12 leaves them
// normalised to unit variance.
TEST_F(SanmTest, LayerNormUsesEpsilonOneEMinusTwelve) {
    GraphRun g;
    const int64_t d = 8, t = 3;
    // Each row is an offset plus 1e-4 · j for j = 0 … 7, giving a variance of 5.25e-8. An epsilon
    // of 1e-5 would swamp that and bring the first entry to about −0.11 instead of −1.53.
    std::vector<float> v;
    for (int64_t r = 0; r < t; ++r)
        for (int64_t j = 0; j < d; ++j) v.push_back(0.01f * static_cast<float>(r) + 1e-4f * static_cast<float>(j));
    auto x = with(g, {d, t}, v);
    auto w = rnd_.near_one(g, d);
    auto b = rand(g, {d}, 0.2f);
    // Both results share x and the gain; the bias-free one can be divided by the gain alone to
    // recover the normalised value checked last.
    ggml_tensor * with_bias = sanm::layer_norm(g.ctx(), x, w, b);
    ggml_tensor * without = sanm::layer_norm(g.ctx(), x, w, nullptr);
    ASSERT_TRUE(g.compute({with_bias, without}));
    const auto ref = run_numpy(
        "outputs['b'] = ref.layer_norm(inputs['x'], inputs['w'], inputs['b'])\n"
        "outputs['n'] = ref.layer_norm(inputs['x'], inputs['w'])\n",
        {{"x", arr(x)}, {"w", arr(w)}, {"b", arr(b)}}, kRef);
    expect_close(g.read(with_bias), ref.at("b").data, 2e-3f, 2e-3f, "with bias");
    expect_close(g.read(without), ref.at("n").data, 2e-3f, 2e-3f, "without bias");
    // Unit variance: the first entry of a row sits about 1.53 deviations below its mean.
    EXPECT_NEAR(g.read(without)[0] / w.v[0], -1.5275f, 2e-3f);
}

TEST(SanmPositions, TableMatchesTheFormula) {
    struct Case {
        int32_t d, n;
    };
    // Besides ordinary sizes the table holds odd widths, widths below 4 and a zero in either
    // dimension.
    const Case cases[] = {{8, 5}, {5, 3}, {24, 40}, {4, 1}, {2, 3}, {3, 2}, {6, 0}, {0, 4}};
    std::string script;
    for (const Case & c : cases)
        script += "outputs['t" + std::to_string(c.d) + "_" + std::to_string(c.n) + "'] = ref.sinusoidal_positions(" +
                  std::to_string(c.d) + ", " + std::to_string(c.n) + ")\n";
    const auto ref = run_numpy(script, {}, kRef);
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.d) + " x " + std::to_string(c.n));
        // Starts with a stale element, so the size check fails if the function appends instead of
        // replacing; for 6 × 0 the vector must end up empty.
        std::vector<float> t = {7.0f};
        sinusoidal_positions(&t, c.d, c.n);
        ASSERT_EQ(t.size(), static_cast<size_t>(std::max(c.d, 0) * std::max(c.n, 0)));
        // Widths below 4 are not compared with the reference; the next check requires them to be
        // all zeros.
        if (c.d >= 4 && c.n > 0)
            expect_close(t, ref.at("t" + std::to_string(c.d) + "_" + std::to_string(c.n)).data, 1e-6f);
        if (c.d < 4) {
            for (float x : t) EXPECT_EQ(x, 0.0f);
        }
    }
    // Row 0 is position 1; an odd width leaves every row's last column 0.
    std::vector<float> t;
    sinusoidal_positions(&t, 5, 3);
    EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
    // The first cosine is expected at column 2 of 5, not beside the first sine, so sines and
    // cosines are not interleaved.
    EXPECT_FLOAT_EQ(t[2], std::cos(1.0f));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(t[static_cast<size_t>(r * 5 + 4)], 0.0f);
}

}  // namespace
}  // namespace sornak::test
