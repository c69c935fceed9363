// The diarizer's head graph against a numpy reference written from the formulas: post-norm
// transformer layers with unmasked attention, then the sigmoid speaker head.
#include "arch/sortformer/transformer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "graph/graph_fixture.h"

namespace sornak::sortformer {
namespace {

using test::arr;
using test::GraphRun;
using test::Randoms;
using test::Tensor;

// HeadFixture fills the head's weights with random tensors and keeps a copy of each under the name
// this script looks up, so the graph and numpy compute from the same numbers. The case builds and
// runs the graph, runs the script on the copies and compares the probabilities. The names are the
// only link between the two sides, and one that is absent stops the script with a key error.
// N_LAYERS and N_HEADS are not set in the script, so they have to be put in front of it.
constexpr const char * kReference = R"(
import numpy as np
I = inputs
def lin(x, name): return x @ I[name + '.w'].T + I[name + '.b']
def ln(x, name):
    m = x.mean(-1, keepdims=True); v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + 1e-5) * I[name + '.w'] + I[name + '.b']
def layer(x, p, nh):
    t, h = x.shape; dk = h // nh
    q = lin(x, p + 'q').reshape(t, nh, dk).transpose(1, 0, 2)
    k = lin(x, p + 'k').reshape(t, nh, dk).transpose(1, 0, 2)
    v = lin(x, p + 'v').reshape(t, nh, dk).transpose(1, 0, 2)
    s = q @ k.transpose(0, 2, 1) / np.sqrt(dk)
    s = np.exp(s - s.max(-1, keepdims=True)); s /= s.sum(-1, keepdims=True)
    c = (s @ v).transpose(1, 0, 2).reshape(t, h)
    x1 = ln(lin(c, p + 'out') + x, p + 'norm_1')
    f = lin(np.maximum(lin(x1, p + 'ff_in'), 0), p + 'ff_out')
    return ln(f + x1, p + 'norm_2')
y = lin(I['x'], 'proj')
for i in range(N_LAYERS): y = layer(y, 'l%d.' % i, N_HEADS)
y = np.maximum(lin(np.maximum(y, 0), 'fc1'), 0)
outputs['probs'] = 1 / (1 + np.exp(-lin(y, 'single')))
)";

// The weights are plain pointers to tensors made through the GraphRun, which must therefore
// outlive the fixture.
struct HeadFixture {
    SortformerHeadWeights w;
    std::map<std::string, test::Array> arrays;

    HeadFixture(Randoms & rnd, GraphRun & g, const SortformerHparams & hp) {
        const int64_t d = hp.enc_d_model, h = hp.tf_d_model, f = hp.tf_d_ff, s = hp.max_speakers;
        // Makes one weight and bias pair, handing the tensors to the graph's side through wt and
        // bt and the copies to the script's. ggml names the innermost dimension first, so {in,
        // out} reaches numpy as (out, in), which is why the script multiplies by the transpose:
        // for proj, (t, 12) times (12, 8) gives (t, 8).
        const auto linear = [&](const std::string & name, int64_t in, int64_t out, ggml_tensor ** wt,
                                ggml_tensor ** bt) {
            const Tensor weight = rnd(g, {in, out}, 0.6f), bias = rnd(g, {out}, 0.1f);
            *wt = weight, *bt = bias;
            arrays[name + ".w"] = arr(weight), arrays[name + ".b"] = arr(bias);
        };
        // The weight is a gain per channel, drawn near one so that the normalised values keep
        // roughly their size.
        const auto norm = [&](const std::string & name, int64_t n, ggml_tensor ** wt, ggml_tensor ** bt) {
            const Tensor weight = rnd.near_one(g, n), bias = rnd(g, {n}, 0.1f);
            *wt = weight, *bt = bias;
            arrays[name + ".w"] = arr(weight), arrays[name + ".b"] = arr(bias);
        };
        linear("proj", d, h, &w.encoder_proj_w, &w.encoder_proj_b);
        w.layers.resize(static_cast<size_t>(hp.tf_n_layers));
        for (size_t i = 0; i < w.layers.size(); ++i) {
            TransformerLayerWeights & l = w.layers[i];
            // Must match the script's 'l%d.' prefix: the query weight of the second layer is
            // l1.q.w on both sides.
            const std::string p = "l" + std::to_string(i) + ".";
            linear(p + "q", h, h, &l.q_w, &l.q_b);
            linear(p + "k", h, h, &l.k_w, &l.k_b);
            linear(p + "v", h, h, &l.v_w, &l.v_b);
            linear(p + "out", h, h, &l.out_w, &l.out_b);
            norm(p + "norm_1", h, &l.norm_1_w, &l.norm_1_b);
            linear(p + "ff_in", h, f, &l.ff_in_w, &l.ff_in_b);
            // Sizes reversed against ff_in, bringing the width back to h so that the residual can
            // be added.
            linear(p + "ff_out", f, h, &l.ff_out_w, &l.ff_out_b);
            norm(p + "norm_2", h, &l.norm_2_w, &l.norm_2_b);
        }
        linear("fc1", h, h, &w.fc1_w, &w.fc1_b);
        // The last step narrows from the model width to one score per speaker, 8 to 3 in these
        // cases.
        linear("single", h, s, &w.single_spk_head_w, &w.single_spk_head_b);
    }
};

TEST(SortformerHead, MatchesTheReferenceAndStaysAProbability) {
    struct Case {
        const char * what;
        int layers, heads, frames;
    };
    // The head count has to divide the width of 8: two heads take 4 values each, four heads take
    // 2. With a single frame the softmax has one score and gives 1, so attention passes that
    // frame's own value vector on.
    const Case cases[] = {
        {"two layers, two heads", 2, 2, 7}, {"one layer, four heads", 1, 4, 3}, {"one frame", 1, 2, 1}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SortformerHparams hp;
        // The four sizes all differ, so mixing up two of them shows as a wrong shape and not just
        // as wrong numbers.
        hp.enc_d_model = 12, hp.tf_d_model = 8, hp.tf_d_ff = 16, hp.max_speakers = 3;
        hp.tf_n_layers = c.layers, hp.tf_n_heads = c.heads;
        GraphRun g;
        Randoms rnd;
        HeadFixture f(rnd, g, hp);
        const Tensor x = rnd(g, {hp.enc_d_model, c.frames}, 1.0f);
        ggml_tensor * probs = speaker_probs(g.ctx(), f.w, hp, x);
        ASSERT_TRUE(probs);
        // Speakers are the innermost dimension, so the flat values run frame by frame, as in the
        // script's (frames, speakers) array, and can be compared in order.
        ASSERT_EQ(probs->ne[0], hp.max_speakers);
        ASSERT_EQ(probs->ne[1], c.frames);
        ASSERT_TRUE(g.compute({probs}));
        // The input joins the weights in the same map, because the script reads everything from
        // there.
        f.arrays["x"] = arr(x);
        const std::string script =
            "N_LAYERS = " + std::to_string(c.layers) + "\nN_HEADS = " + std::to_string(c.heads) + "\n" + kReference;
        const auto ref = test::run_numpy(script, f.arrays);
        const std::vector<float> got = g.read(probs);
        test::expect_close(got, ref.at("probs").data, 2e-5f, 1e-4f, c.what);
        // Both bounds are inclusive, since a sigmoid in float can round to exactly 0 or 1.
        for (float p : got) {
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
        }
    }
}

}  // namespace
}  // namespace sornak::sortformer
