// The long-form run's VAD head against numpy on top of the graph's own subsampling output (which
// the encoder tests check): projection, context convolution over time and the sigmoid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/vad_graph.h"
#include "fastconformer/encoder_fixture.h"

namespace sornak::test {
namespace {

TEST(VadGraph, HeadMatchesNumpy) {
    fastconformer::EncoderHparams hp = tiny_encoder_hparams();
    // With zero encoder layers, no transformer block can affect the comparison; the reference also
    // starts from the subsampling output.
    hp.n_layers = 0;
    hp.has_vad = true;
    hp.vad_hidden = 6;
    // For kernel 3 the reference pads 3 // 2 = 1 zero frame on both sides, so frame i sees i-1, i
    // and i+1 and the frame count is kept.
    hp.vad_context_kernel = 3;
    Randoms rnd(77);
    GraphRun g;
    EncoderFixture f(rnd, g, hp);
    const int64_t d = hp.d_model, h = hp.vad_hidden, k = hp.vad_context_kernel;
    // Shapes list the fastest-varying axis first, so {1, d, h} reaches numpy as (h, d, 1). That is
    // why the script drops the last axis and transposes before multiplying.
    const Tensor proj_w = rnd(g, {1, d, h}, 0.5f), proj_b = rnd(g, {h}, 0.2f);
    const Tensor ctx_w = rnd(g, {k, h, h}, 0.5f), ctx_b = rnd(g, {h}, 0.2f);
    const Tensor out_w = rnd(g, {1, h, 1}, 0.8f), out_b = rnd(g, {1}, 0.2f);
    f.w.vad_proj_w = proj_w, f.w.vad_proj_b = proj_b, f.w.vad_ctx_w = ctx_w, f.w.vad_ctx_b = ctx_b;
    f.w.vad_out_w = out_w, f.w.vad_out_b = out_b;

    const int n_mel = 97;
    const parakeet::VadGraph v = parakeet::build_vad_graph(g.ctx(), f.w, hp, n_mel, nullptr);
    ASSERT_NE(v.graph, nullptr);
    EXPECT_STREQ(v.prob->name, "vad.prob");
    g.set(v.mel_in, rnd.values(static_cast<size_t>(n_mel) * hp.num_mels, 1.0f));
    ASSERT_TRUE(g.compute({v.pre_encode, v.proj, v.ctx, v.prob}));
    // The reference input is read from the same run, so an error in the subsampler cannot show up
    // here as an error of the head.
    const std::vector<float> x = g.read(v.pre_encode);
    const int64_t t = v.prob->ne[1];
    ASSERT_EQ(t, 13);  // 97 → 49 → 25 → 13
    const auto ref = run_numpy(
        "silu = lambda z: z / (1 + np.exp(-z))\n"
        "x = inputs['x']\n"
        "proj = silu(x @ inputs['pw'][:, :, 0].T + inputs['pb'])\n"
        "K = inputs['cw'].shape[2]\n"
        "pad = np.pad(proj, ((K // 2, K // 2), (0, 0)))\n"
        "conv = np.stack([np.einsum('oik,ki->o', inputs['cw'], pad[i:i + K]) for i in range(len(proj))])\n"
        "ctx = silu(conv + inputs['cb'])\n"
        "outputs['proj'] = proj\n"
        "outputs['ctx'] = ctx\n"
        "outputs['prob'] = 1 / (1 + np.exp(-(ctx @ inputs['ow'][0, :, 0] + inputs['ob'])))\n",
        {{"x", arr({t, d}, x)},
         {"pw", arr(proj_w)},
         {"pb", arr(proj_b)},
         {"cw", arr(ctx_w)},
         {"cb", arr(ctx_b)},
         {"ow", arr(out_w)},
         {"ob", arr(out_b)}});
    // Compared in stage order, each against its own reference array, so the first label reported
    // names the stage where the values part.
    expect_close(g.read(v.proj), ref.at("proj").data, 1e-5f, 1e-5f, "proj");
    expect_close(g.read(v.ctx), ref.at("ctx").data, 1e-5f, 1e-5f, "ctx");
    expect_close(g.read(v.prob), ref.at("prob").data, 1e-5f, 1e-5f, "prob");

    // Without a head, or without frames, nothing is built.
    fastconformer::EncoderHparams none = hp;
    // Only the flag changes; the head's weights stay set in f.w, so the flag alone must be enough
    // to refuse.
    none.has_vad = false;
    EXPECT_EQ(parakeet::build_vad_graph(g.ctx(), f.w, none, n_mel, nullptr).graph, nullptr);
    EXPECT_EQ(parakeet::build_vad_graph(g.ctx(), f.w, hp, 0, nullptr).graph, nullptr);
}

}  // namespace
}  // namespace sornak::test
