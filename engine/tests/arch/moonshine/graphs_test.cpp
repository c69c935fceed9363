// The moonshine graphs against a numpy reference written from the formulas: the encoder over raw
// samples (convolution stem, rotary attention), the cross keys and values, a prompt pass and a
// cached step of the decoder, the reusable step graph and the batched step; each with either
// attention path, and with padded heads; the builders' refusals.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/model.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moonshine_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::moonshine {
namespace {

using test::Array;
using test::BuiltGraph;
using test::ContextPtr;
using test::graph_context;
using test::MoonshineFixture;
using test::read_floats;

// The reference script that the numpy snippets below call as `ref`. They find their arrays in
// `inputs` and leave their results in `outputs`.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/moonshine_ref.py";
// Put in front of each snippet that calls the reference. The values have to agree with the model
// the fixture writes, or the two sides compute different things. The strides multiply to 64 * 3 *
// 2 = 384 samples per encoder frame.
const std::string kHp =
    "hp = {'strides': [64, 3, 2], 'enc_heads': 2, 'dec_heads': 2, 'enc_layers': 1, 'dec_layers': 2,\n"
    "      'factor': 0.9, 'theta': 10000.0}\n";

using Loaded = test::LoadedModel<MoonshineModel>;

// Writes the fixture to a model file and loads it through the real loader. The result carries a
// status, which a test asserts before it touches the model.
Loaded load(const MoonshineFixture & f) {
    return test::load_written<MoonshineModel>([&](test::GgufWriter & w) { f.fill(w); }, "moonshine.gguf");
}

// The head layouts every graph is checked with: plain, and heads of 8 padded to 16.
struct Layout {
    // `pad_to` goes into the hyperparameters as the head size to pad to, with 0 for none, and
    // `flash` picks the attention path. Neither may change the numbers beyond the tolerance, so
    // one reference serves all layouts.
    const char * name;
    int pad_to;
    bool flash;
};
// The order matters: the decoder test takes entry 1, flash without padding, for its half-precision
// cache.
constexpr Layout kLayouts[] = {
    {"explicit", 0, false}, {"flash", 0, true}, {"padded explicit", 16, false}, {"padded flash", 16, true}};

TEST(MoonshineGraphs, EncoderMatchesTheReference) {
    const MoonshineFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // The first count comes from a 127-sample kernel with stride 64: (3000 - 127) / 64 + 1 = 45,
    // rounded down.
    const int n = 3000;  // 45, then 13, then 6 frames
    const std::vector<float> audio = test::random_values(static_cast<size_t>(n), 5, 0.8f);
    std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
    in["audio"] = Array{{n}, audio};
    const auto ref = test::run_numpy(kHp +
                                         "o = ref.encoder(inputs, hp, inputs['audio'])\n"
                                         "outputs['conv1'] = o['conv1']\n"
                                         "outputs['groupnorm'] = o['groupnorm']\n"
                                         "outputs['final'] = o['final']\n",
                                     in, kRef);
    EXPECT_EQ(encoder_frames(l.m().hparams, n), 6);
    for (const Layout & c : kLayouts) {
        SCOPED_TRACE(c.name);
        // A copy, so that the padding of one layout does not carry over into the loaded model or
        // the next layout.
        MoonshineHParams hp = l.m().hparams;
        hp.pad_head_dim_to = c.pad_to;
        ContextPtr ctx = graph_context(size_t{8} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, hp, n, c.flash);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.t_enc, 6);
        ASSERT_EQ(g.block_outs.size(), 1u);
        // Marks the two inner tensors as outputs. Without this the graph allocator may reuse their
        // memory for later operations, and the values read after the run would be wrong.
        for (ggml_tensor * t : {g.conv1_out, g.groupnorm_out}) ggml_set_output(t);
        std::vector<float> positions(6);
        for (int i = 0; i < 6; ++i) positions[static_cast<size_t>(i)] = static_cast<float>(i);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.audio_in, audio}, {g.pos_ids, positions}}));
        EXPECT_STREQ(ggml_get_name(g.output), "enc.final");
        EXPECT_EQ(g.output->ne[0], 16);
        // The wider tolerance of the flash path is for the final output alone. The two stem
        // outputs come before any attention, so they are held to the tight one in all layouts.
        const float tol = c.flash ? 3e-3f : 2e-4f;
        test::expect_close(read_floats(g.conv1_out), ref.at("conv1").data, 2e-4f, 2e-4f, "conv1");
        test::expect_close(read_floats(g.groupnorm_out), ref.at("groupnorm").data, 2e-4f, 2e-4f, "groupnorm");
        test::expect_close(read_floats(g.output), ref.at("final").data, tol, tol, "final");
    }
}

// An attention layout together with the number type that the key and value cache stores.
struct DecoderCase {
    Layout layout;
    ggml_type cache;
};

// A three-token prompt pass (log-probabilities of every position), then the fourth token through
// the per-token graph (raw logits and arg-max) and through the reusable step graph over a second
// cache filled the same way: both graphs answer the reference's token.
TEST(MoonshineGraphs, DecoderAndStepMatchTheReference) {
    const MoonshineFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const int t_enc = 5, d = 16, n_ctx = 16;
    const std::vector<float> enc = test::random_values(static_cast<size_t>(t_enc * d), 7, 1.0f);
    // The prompt is the first three of the four tokens. The reference decodes all four at once
    // without a cache, so its last row is what a cached step after the prompt has to reproduce.
    const std::vector<float> prompt = {1, 11, 9}, tokens = {1, 11, 9, 20};
    std::map<std::string, Array> in = test::fixture_arrays(f, "dec.");
    in["enc"] = Array{{t_enc, d}, enc};
    in["tokens"] = Array{{4}, tokens};
    const auto ref = test::run_numpy(kHp +
                                         "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                         "outputs['prompt'] = ref.log_softmax(z[:3])\n"
                                         "outputs['step'] = z[3:]\n",
                                     in, kRef);
    const std::vector<float> & want = ref.at("step").data;
    // The arg-max as a float, because read_floats returns the graph's integer result in that form.
    const float best = static_cast<float>(std::max_element(want.begin(), want.end()) - want.begin());

    // Five cases: the four layouts with a full-precision cache, then flash with a half-precision
    // one.
    std::vector<DecoderCase> cases;
    for (const Layout & layout : kLayouts) cases.push_back({layout, GGML_TYPE_F32});
    cases.push_back({kLayouts[1], GGML_TYPE_F16});
    for (const DecoderCase & c : cases) {
        SCOPED_TRACE(std::string(c.layout.name) + " " + ggml_type_name(c.cache));
        MoonshineHParams hp = l.m().hparams;
        hp.pad_head_dim_to = c.layout.pad_to;
        const bool flash = c.layout.flash;
        const float tol = flash || c.cache == GGML_TYPE_F16 ? 3e-3f : 2e-4f;
        // Two caches, because the per-token graph and the step graph both write position 3. With
        // one cache the second graph would find the first one's keys already there, and a failure
        // to write its own could go unseen.
        MoonshineKvCache caches[2];
        for (MoonshineKvCache & cache : caches) {
            ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), n_ctx, t_enc, d, 2, c.cache));
            ContextPtr ctx = graph_context();
            // Fills the cache's cross keys and values from the encoder output. It has to run
            // before the prompt pass, whose cross attention reads them from the cache.
            const CrossKvGraph cg = build_cross_kv_graph(ctx.get(), l.m().weights, hp, cache, t_enc);
            ASSERT_NE(cg.graph, nullptr);
            BuiltGraph run;
            ASSERT_TRUE(run.run(cg.graph, {{cg.encoder_out, enc}}));
            ContextPtr pctx = graph_context();
            const DecoderGraph g =
                build_decoder_graph_kv(pctx.get(), l.m().weights, hp, cache, 3, 0, t_enc, false, flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.causal_mask, nullptr);
            EXPECT_EQ(g.argmax, nullptr);
            // Row q is the asking position and column k the one looked at. Later positions get
            // minus infinity, so row 1 is 0, 0, -inf.
            std::vector<float> mask(9);
            for (int q = 0; q < 3; ++q)
                for (int k = 0; k < 3; ++k) mask[static_cast<size_t>(q * 3 + k)] = k <= q ? 0.0f : -INFINITY;
            BuiltGraph prun;
            ASSERT_TRUE(prun.run(g.graph, {{g.token_ids, prompt}, {g.pos_ids, {0, 1, 2}}, {g.causal_mask, mask}}));
            test::expect_close(read_floats(g.logits), ref.at("prompt").data, tol, tol, "prompt");
        }
        {
            ContextPtr ctx = graph_context();
            // One token with three already cached. The flag set here, unlike in the prompt pass,
            // makes the graph give an arg-max, and the raw scores are compared instead of
            // log-probabilities.
            const DecoderGraph g =
                build_decoder_graph_kv(ctx.get(), l.m().weights, hp, caches[0], 1, 3, t_enc, true, flash);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.causal_mask, nullptr);  // one token needs no mask
            BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {tokens[3]}}, {g.pos_ids, {3}}}));
            test::expect_close(read_floats(g.logits_raw), want, tol, tol, "step");
            EXPECT_EQ(read_floats(g.argmax), std::vector<float>{best});
        }
        {
            ContextPtr ctx = graph_context(size_t{8} << 20);
            const StepGraph g = build_step_graph(ctx.get(), l.m().weights, hp, caches[1], n_ctx, t_enc, flash);
            ASSERT_NE(g.graph, nullptr);
            // The step graph covers all 16 cache positions whatever has been filled, so the mask
            // must shut out the empty ones. Four are open: the three of the prompt and position 3,
            // which this same step writes.
            std::vector<float> mask(static_cast<size_t>(n_ctx), -INFINITY);
            std::fill_n(mask.begin(), 4, 0.0f);
            BuiltGraph run;
            ASSERT_TRUE(
                run.run(g.graph, {{g.token_id, {tokens[3]}}, {g.pos_id, {3}}, {g.kv_idx, {3}}, {g.mask, mask}}));
            EXPECT_EQ(read_floats(g.argmax), std::vector<float>{best});
        }
        // Both wrote layer 1's self keys of position 3 at (1 × 16 + 3) × d, and nothing after.
        for (const MoonshineKvCache & cache : caches) {
            // The cache is laid out by layer, then position, then width, so the two indices are
            // (16 + 3) * 16 = 304 and (16 + 4) * 16 = 320. The zero at the second relies on a new
            // cache starting out cleared.
            const std::vector<float> keys = read_floats(cache.k_self);
            EXPECT_NE(keys[static_cast<size_t>((n_ctx + 3) * d)], 0.0f);
            EXPECT_EQ(keys[static_cast<size_t>((n_ctx + 4) * d)], 0.0f);
        }
        for (MoonshineKvCache & cache : caches) kv_cache_reset(&cache);
    }
}

// Two sequences of different encoder lengths stepped together: each step's arg-max is the
// reference decoder's over the sequence's own frames.
TEST(MoonshineGraphs, BatchedStepsFollowTheReference) {
    const MoonshineFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // The window of 8 is smaller than the cache's 64 positions, so this also covers a step graph
    // that looks at just the front of the cache.
    const int t_max = 5, d = 16, window = 8, b = 2, n_ctx = 64;
    const int lengths[] = {5, 3};
    const std::vector<float> enc = test::random_values(static_cast<size_t>(b * t_max * d), 11, 1.0f);
    const std::vector<std::vector<float>> tokens = {{1, 11, 9, 20}, {1, 12, 9, 5}};
    std::vector<std::vector<float>> want(b);
    for (int s = 0; s < b; ++s) {
        std::map<std::string, Array> in = test::fixture_arrays(f, "dec.");
        // The reference sees a sequence's real frames alone. The second sequence starts at 5 * 16
        // = 80 and ends at (5 + 3) * 16 = 128; its last two frames stay in `enc` as random values,
        // not zeros, so attention that reached them would disturb the result.
        in["enc"] = Array{{lengths[s], d},
                          std::vector<float>(enc.begin() + s * t_max * d, enc.begin() + (s * t_max + lengths[s]) * d)};
        in["tokens"] = Array{{4}, tokens[static_cast<size_t>(s)]};
        const auto ref =
            test::run_numpy(kHp +
                                "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                "outputs['best'] = z.argmax(-1).astype(np.float32)\n",
                            in, kRef);
        want[static_cast<size_t>(s)] = ref.at("best").data;
    }
    for (const int pad_to : {0, 16}) {
        SCOPED_TRACE(pad_to);
        MoonshineHParams hp = l.m().hparams;
        hp.pad_head_dim_to = pad_to;
        MoonshineKvCache cache;
        ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), n_ctx, t_max, d, 2, b, GGML_TYPE_F32));
        {
            ContextPtr ctx = graph_context();
            // Computes keys and values for all five frames of both sequences, padding included. It
            // is the cross mask given to each step that keeps the padding out.
            const CrossKvGraph g = build_cross_kv_graph_batched(ctx.get(), l.m().weights, hp, cache, t_max, b);
            ASSERT_NE(g.graph, nullptr);
            BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, enc}}));
        }
        // One row of five per sequence: the first is all open, the second is 0, 0, 0, -inf, -inf.
        std::vector<float> cross_mask(static_cast<size_t>(b * t_max), -INFINITY);
        for (int s = 0; s < b; ++s)
            for (int t = 0; t < lengths[s]; ++t) cross_mask[static_cast<size_t>(s * t_max + t)] = 0.0f;
        // Starts from an empty self cache and feeds one token per sequence and step. A new graph
        // is built each time, so what links the steps is the cache, and the order of the positions
        // must be kept.
        for (int p = 0; p < 4; ++p) {
            SCOPED_TRACE(p);
            ContextPtr ctx = graph_context(size_t{16} << 20);
            const BatchedStepGraph g =
                build_step_graph_batched(ctx.get(), l.m().weights, hp, cache, window, t_max, b, true);
            ASSERT_NE(g.graph, nullptr);
            // At step p the positions 0 to p are open, the one being written included; at p = 2
            // that is three of the eight.
            std::vector<float> self_mask(static_cast<size_t>(b * window), -INFINITY);
            for (int s = 0; s < b; ++s)
                for (int k = 0; k <= p; ++k) self_mask[static_cast<size_t>(s * window + k)] = 0.0f;
            const float at = static_cast<float>(p);
            const auto i = static_cast<size_t>(p);
            BuiltGraph run;
            // The tokens come from the fixed lists and not from the previous arg-max, so a wrong
            // answer at one step does not change the input of the next. Both sequences are at the
            // same position here, though the graph takes a position and a cache index for each.
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {tokens[0][i], tokens[1][i]}},
                                          {g.pos_ids, {at, at}},
                                          {g.kv_idx, {at, at}},
                                          {g.self_mask, self_mask},
                                          {g.cross_mask, cross_mask}}));
            EXPECT_EQ(read_floats(g.argmax), (std::vector<float>{want[0][i], want[1][i]}));
        }
        kv_cache_reset(&cache);
    }
}

// A builder that refuses returns a null graph and logs the reason. Both are checked, since the
// null alone would not tell which condition was met.
TEST(MoonshineGraphs, BuildersRefuseWhatTheyCannotBuild) {
    const Loaded l = load(MoonshineFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const MoonshineHParams & hp = l.m().hparams;
    const MoonshineWeights & w = l.m().weights;
    test::LogCapture capture;
    ContextPtr ctx = graph_context();
    // 127 samples make one frame of the first convolution, too few for the second.
    EXPECT_EQ(encoder_frames(hp, 127), 0);
    // (127 - 127) / 64 + 1 = 1 frame from the first convolution, so the input is valid but too
    // short. Zero samples, below, are reported as an invalid argument instead.
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 127, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine encoder: input too short (n_samples=127 produces T_enc<=0)"));
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 0, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("moonshine encoder: invalid arg ("));

    MoonshineKvCache cache;
    // A cache of 16 positions and 4 encoder frames, the limits that the calls below go against.
    ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 16, 4, hp.dec_d_model, hp.dec_n_layers, GGML_TYPE_F16));
    // Two tokens after 15 cached ones need 17 positions, one more than the cache has.
    EXPECT_EQ(build_decoder_graph_kv(ctx.get(), w, hp, cache, 2, 15, 4, true, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine decoder_kv: n_kv=17 exceeds n_ctx=16"));
    EXPECT_EQ(build_decoder_graph_kv(ctx.get(), w, hp, cache, 0, 0, 4, true, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("moonshine decoder_kv: invalid arg ("));
    EXPECT_EQ(build_cross_kv_graph(ctx.get(), w, hp, cache, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("moonshine cross_kv: invalid arg ("));
    // The window may not be larger than the cache it looks into, and 32 is twice its 16 positions.
    EXPECT_EQ(build_step_graph(ctx.get(), w, hp, cache, 32, 4, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine step: max_n_kv=32 exceeds kv_cache.n_ctx=16"));
    // The window of 8 fits the cache, so what is refused is the last argument: the batched step
    // has no explicit attention path.
    EXPECT_EQ(build_step_graph_batched(ctx.get(), w, hp, cache, 8, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine step(batched): requires flash path"));
    kv_cache_reset(&cache);
}

}  // namespace
}  // namespace sornak::moonshine
