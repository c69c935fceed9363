// The moonshine-streaming encoder and adapter graphs against a numpy reference written from the
// formulas (per-frame normalisation, compressor, embedding, causal convolutions, sliding-window
// layers; positions added and projected), with either attention path and padded heads; the frame
// arithmetic, the window masks, the layers named for dumps and the builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/encoder_graph.h"
#include "arch/moonshine_streaming/model.h"
#include "support/built_graph.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::moonshine_streaming {
namespace {

using test::Array;
using test::BuiltGraph;
using test::ContextPtr;
using test::graph_context;
using test::MoonshineStreamingFixture;
using test::read_floats;

// The tests feed one random input both to a graph and to a numpy script that reads the same
// fixture weights, then compare the results stage by stage. A model is written and loaded first,
// the builder turns its weights and hparams into a graph of fixed length, and the test fills the
// inputs the builder leaves open: audio or frames, one window mask per layer, and positions. The
// masks come from build_swa_mask, which is checked by hand-written values before the encoder test
// relies on it.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/moonshine_ref.py";

using Loaded = test::LoadedModel<MoonshineStreamingModel>;

Loaded load(const MoonshineStreamingFixture & f) {
    return test::load_written<MoonshineStreamingModel>([&](test::GgufWriter & w) { f.fill(w); },
                                                       "moonshine_streaming.gguf");
}

TEST(MoonshineStreamingEncoder, FramesWindowsAndNamedLayers) {
    HParams hp;
    hp.frame_len = 80;
    // Whole frames of 80 samples are halved twice, rounding up: 400 samples make 5, then 3, then
    // 2, and 1760 make 22, then 11, then 6. A part of a frame counts for nothing, so 79 samples
    // give 0.
    for (const auto [n, t] :
         {std::pair{79, 0}, std::pair{80, 1}, std::pair{320, 1}, std::pair{400, 2}, std::pair{1760, 6}})
        EXPECT_EQ(encoder_frames(hp, n), t) << n;

    const float x = -INFINITY;
    std::vector<float> mask;
    // The arguments are frames, left and right, and both counts take in the frame itself, so 1 and
    // 1 leave just the diagonal. Each row of the mask is the frame that looks, each column the
    // frame it looks at.
    build_swa_mask(3, 1, 1, &mask);
    EXPECT_EQ(mask, (std::vector<float>{0, x, x, x, 0, x, x, x, 0}));
    build_swa_mask(4, 3, 1, &mask);  // the frame and the two before it
    EXPECT_EQ(mask, (std::vector<float>{0, x, x, x, 0, 0, x, x, 0, 0, 0, x, x, 0, 0, 0}));
    build_swa_mask(3, 1, 2, &mask);  // the frame and the one after it
    EXPECT_EQ(mask, (std::vector<float>{0, 0, x, x, 0, 0, x, x, 0}));

    std::vector<int> named;
    // A deep encoder names five layers, spread evenly over 0 to 11: the quarter points 2.75, 5.5
    // and 8.25 round to 3, 6 and 8. With 8 layers all are named.
    for (int l = 0; l < 12; ++l)
        if (dump_block_selected(l, 12)) named.push_back(l);
    EXPECT_EQ(named, (std::vector<int>{0, 3, 6, 8, 11}));
    for (int l = 0; l < 8; ++l) EXPECT_TRUE(dump_block_selected(l, 8));
}

TEST(MoonshineStreamingEncoder, EncoderMatchesTheReference) {
    MoonshineStreamingFixture f;
    // One left and right pair per layer: the first layer sees two frames back, the second one
    // frame to each side. With six frames both hide something, so a mask given to the wrong layer
    // changes the result. The script below repeats the same four numbers.
    f.sliding_windows = {3, 1, 2, 2};
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
    const int n = 1760;  // 22 frames of 80 samples, 11 after the first convolution, 6 after the second
    const std::vector<float> audio = test::random_values(static_cast<size_t>(n), 9, 0.8f);
    std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
    in["audio"] = Array{{n}, audio};
    const auto ref = test::run_numpy(
        "hp = {'frame_len': 80, 'cmvn_eps': 1e-6, 'enc_heads': 2, 'enc_layers': 2, 'windows': [3, 1, 2, 2]}\n"
        "o = ref.stream_encoder(inputs, hp, inputs['audio'])\n"
        "for k in ('cmvn', 'comp', 'linear', 'final'):\n"
        "    outputs[k] = o[k]\n",
        in, kRef);
    struct Layout {
        const char * name;
        int pad_to;
        bool flash;
    };
    for (const Layout c : {Layout{"explicit", 0, false}, Layout{"flash", 0, true}, Layout{"padded explicit", 16, false},
                           Layout{"padded flash", 16, true}}) {
        SCOPED_TRACE(c.name);
        // A copy, so that the padding of one layout does not reach the next or the loaded model.
        // Padding the heads must not change the numbers: the four layouts share one reference.
        HParams hp = l.m().hparams;
        hp.pad_head_dim_to = c.pad_to;
        ContextPtr ctx = graph_context(size_t{16} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, hp, n, c.flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.t_enc, 6);
        ASSERT_EQ(g.masks.size(), 2u);
        EXPECT_NE(g.block_outs[1], nullptr);
        // Intermediate tensors must be marked as outputs before the graph is allocated; otherwise
        // ggml may reuse their memory for later nodes and the reads below would return other data.
        for (ggml_tensor * t : {g.cmvn_out, g.comp_out, g.linear_out}) ggml_set_output(t);
        test::GraphInputs inputs = {{g.audio_in, audio}};
        for (int layer = 0; layer < 2; ++layer) {
            std::vector<float> mask;
            build_swa_mask(6, f.sliding_windows[2 * layer], f.sliding_windows[2 * layer + 1], &mask);
            inputs.push_back({g.masks[static_cast<size_t>(layer)], mask});
        }
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        // Compared in the order they are computed, so the first mismatch tells the stage where the
        // graph leaves the reference. These three come before the attention layers and keep one
        // tolerance for both paths.
        test::expect_close(read_floats(g.cmvn_out), ref.at("cmvn").data, 1e-4f, 1e-4f, "cmvn");
        test::expect_close(read_floats(g.comp_out), ref.at("comp").data, 1e-4f, 1e-4f, "comp");
        test::expect_close(read_floats(g.linear_out), ref.at("linear").data, 2e-4f, 2e-4f, "linear");
        const float tol = c.flash ? 3e-3f : 5e-4f;
        test::expect_close(read_floats(g.output), ref.at("final").data, tol, tol, "final");
    }
}

TEST(MoonshineStreamingEncoder, AdapterAddsPositionsAndProjects) {
    for (const bool proj : {false, true}) {
        SCOPED_TRACE(proj ? "projected" : "positions only");
        MoonshineStreamingFixture f;
        // The encoder becomes wider than the decoder's 16, so the frames need the projection from
        // 24 to 16. Without it the widths are equal and the adapter just adds positions.
        if (proj) {
            f.enc_d_model = 24;
            f.adapter_proj = true;
        }
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK) << (l.log.empty() ? "" : l.log.back());
        const int t = 5, first = 3, d = f.enc_d_model;
        const std::vector<float> enc = test::random_values(static_cast<size_t>(t * d), 13, 1.0f);
        std::map<std::string, Array> in = test::fixture_arrays(f, "adapter.");
        in["enc"] = Array{{t, d}, enc};
        const auto ref = test::run_numpy("outputs['out'] = ref.adapter(inputs, inputs['enc'], 3)\n", in, kRef);
        ContextPtr ctx = graph_context();
        const AdapterGraph g = build_adapter_graph(ctx.get(), l.m().weights, l.m().hparams, t);
        ASSERT_NE(g.graph, nullptr);
        BuiltGraph run;
        // Positions run from 3 to 7, not from 0, as for a later slice of a stream. The script's
        // literal 3 has to equal first.
        ASSERT_TRUE(
            run.run(g.graph, {{g.encoder_in, enc}, {g.pos_ids, {first, first + 1, first + 2, first + 3, first + 4}}}));
        EXPECT_EQ(g.output->ne[0], 16);
        test::expect_close(read_floats(g.output), ref.at("out").data, 1e-5f, 1e-5f, "adapter");
    }
}

TEST(MoonshineStreamingEncoder, BuildersRefuseWhatTheyCannotBuild) {
    const Loaded l = load(MoonshineStreamingFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    test::LogCapture capture;
    ContextPtr ctx = graph_context();
    const Weights & w = l.m().weights;
    HParams hp = l.m().hparams;
    // 79 is no multiple of 80 either, but the message shows that the length is judged first. 170
    // samples do hold two whole frames and are refused for the 10 left over.
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 79, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming encoder: input too short (n_samples=79 → T_enc=0)"));
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 170, true).graph, nullptr);
    EXPECT_TRUE(capture.contains(
        "3 moonshine_streaming encoder: n_samples=170 not a multiple of frame_len=80 (caller must right-pad before "
        "calling)"));
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 0, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("moonshine_streaming encoder: invalid arg ("));
    EXPECT_EQ(build_adapter_graph(ctx.get(), w, hp, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("moonshine_streaming adapter: invalid arg ("));
    // hp is a copy, so the weights still belong to a decoder of width 16; the builder compares the
    // two widths in hp and refuses before it adds anything up.
    hp.dec_d_model = 32;
    EXPECT_EQ(build_adapter_graph(ctx.get(), w, hp, 4).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming adapter: enc_h (16) != dec_h (32) but adapter_has_proj=false"));
}

}  // namespace
}  // namespace sornak::moonshine_streaming
