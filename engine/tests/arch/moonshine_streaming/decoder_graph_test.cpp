// The moonshine-streaming decoder graphs against the numpy reference decoder with this model's
// own output head and rotary share: cross keys and values of adapted frames, a prompt pass, a
// cached step and batched steps; the names and refusals that are this architecture's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/decoder_graphs.h"
#include "arch/moonshine_streaming/model.h"
#include "support/backend.h"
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

// The tests build small decoder graphs over a tiny model written to a file and loaded back, run
// them, and compare their outputs, or the caches they fill, with a numpy decoder given the same
// weights. The graphs pass state to one another only through KvCaches, so order matters: the cross
// rows must be filled before a decoder graph reads them, and a step at position p needs the self
// rows 0 to p-1 from earlier passes. The last test builds graphs without running them and checks
// what is refused.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/moonshine_ref.py";
// Goes in front of the decoder scripts below. The graphs take these values from the loaded hparams
// and the reference takes them from here, so they must agree with what the fixture writes.
const std::string kHp = "hp = {'dec_heads': 2, 'dec_layers': 2, 'factor': 0.8, 'theta': 10000.0}\n";

using Loaded = test::LoadedModel<MoonshineStreamingModel>;

Loaded load(const MoonshineStreamingFixture & f) {
    return test::load_written<MoonshineStreamingModel>([&](test::GgufWriter & w) { f.fill(w); },
                                                       "moonshine_streaming.gguf");
}

// One sequence of four tokens is split: three as a prompt into an empty cache, then the fourth
// alone. The reference gets all four in one call, so a wrong cache row, position or mask shows as
// a difference.
TEST(MoonshineStreamingDecoder, PromptAndStepMatchTheReference) {
    const MoonshineStreamingFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const int t = 5, d = 16, n_ctx = 16;
    const std::vector<float> adapted = test::random_values(static_cast<size_t>(t * d), 17, 1.0f);
    const std::vector<float> tokens = {1, 11, 9, 20};
    std::map<std::string, Array> in = test::fixture_arrays(f, "dec.");
    in["enc"] = Array{{t, d}, adapted};
    in["tokens"] = Array{{4}, tokens};
    // Rows 0 to 2 are kept as log-probabilities and row 3 as raw logits, because the prompt pass
    // is read through logits and the step through logits_raw.
    const auto ref = test::run_numpy(kHp +
                                         "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'],\n"
                                         "                'dec.lm_head.weight')\n"
                                         "outputs['prompt'] = ref.log_softmax(z[:3])\n"
                                         "outputs['step'] = z[3:]\n",
                                     in, kRef);
    const std::vector<float> & want = ref.at("step").data;
    // z[3:] is a single row over the vocabulary, so the offset of its largest value is the token
    // id. It is a float because read_floats returns the graph's argmax as floats.
    const float best = static_cast<float>(std::max_element(want.begin(), want.end()) - want.begin());
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        const float tol = flash ? 3e-3f : 2e-4f;
        KvCaches caches;
        // A new cache for each attention path keeps the second from reading rows the first left
        // behind. F32 cells add no half-float rounding to the error that the tolerances must
        // cover.
        ASSERT_TRUE(kv_cache_init(&caches, test::cpu_backend(), n_ctx, t, d, 2, GGML_TYPE_F32));
        {
            // The context and graph end with this block; the projected keys and values stay in the
            // tensors of caches for the two passes that follow.
            ContextPtr ctx = graph_context();
            const CrossKvGraph g = build_cross_kv_graph(ctx.get(), l.m().weights, l.m().hparams, caches, t);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_STREQ(ggml_get_name(g.encoder_out), "dec.encoder_in_adapted");
            BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, adapted}}));
        }
        {
            ContextPtr ctx = graph_context();
            const DecoderGraph g =
                build_decoder_graph_kv(ctx.get(), l.m().weights, l.m().hparams, caches, 3, 0, t, false, flash);
            ASSERT_NE(g.graph, nullptr);
            std::vector<float> mask(9);
            // Rows are queries and columns keys: token q sees itself and what came before, which
            // gives 0 -inf -inf, then 0 0 -inf, then 0 0 0.
            for (int q = 0; q < 3; ++q)
                for (int k = 0; k < 3; ++k) mask[static_cast<size_t>(q * 3 + k)] = k <= q ? 0.0f : -INFINITY;
            BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {1, 11, 9}}, {g.pos_ids, {0, 1, 2}}, {g.causal_mask, mask}}));
            test::expect_close(read_floats(g.logits), ref.at("prompt").data, tol, tol, "prompt");
        }
        {
            ContextPtr ctx = graph_context();
            const DecoderGraph g =
                build_decoder_graph_kv(ctx.get(), l.m().weights, l.m().hparams, caches, 1, 3, t, true, flash);
            ASSERT_NE(g.graph, nullptr);
            BuiltGraph run;
            // No causal mask is fed, since a lone newest token has nothing later to hide. Its
            // position counts from the start of the sequence; restarting at 0 would give it rotary
            // angles that do not fit the cached rows.
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {tokens[3]}}, {g.pos_ids, {3}}}));
            test::expect_close(read_floats(g.logits_raw), want, tol, tol, "step");
            EXPECT_EQ(read_floats(g.argmax), std::vector<float>{best});
        }
        kv_cache_free(&caches);
    }
}

// Two sequences with different encoder lengths advance together, one token at a time. Tokens come
// from fixed lists and not from the last argmax, so a wrong answer at one step does not change the
// input of the next.
TEST(MoonshineStreamingDecoder, BatchedStepsFollowTheReference) {
    const MoonshineStreamingFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const int t_max = 5, d = 16, window = 8, b = 2;
    const int lengths[] = {5, 1};  // the second sequence sees one frame
    const std::vector<float> adapted = test::random_values(static_cast<size_t>(b * t_max * d), 19, 1.0f);
    const std::vector<std::vector<float>> tokens = {{1, 11, 9, 20}, {1, 12, 9, 5}};
    std::vector<std::vector<float>> want(b);
    for (int s = 0; s < b; ++s) {
        std::map<std::string, Array> in = test::fixture_arrays(f, "dec.");
        // The reference gets the real frames alone. For the second sequence these are floats 80 to
        // 95 of adapted: five frames of 16 skipped, one taken. The graph gets all five frames and
        // has to hide four.
        in["enc"] =
            Array{{lengths[s], d},
                  std::vector<float>(adapted.begin() + s * t_max * d, adapted.begin() + (s * t_max + lengths[s]) * d)};
        in["tokens"] = Array{{4}, tokens[static_cast<size_t>(s)]};
        const auto ref =
            test::run_numpy(kHp +
                                "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'],\n"
                                "                'dec.lm_head.weight')\n"
                                "outputs['best'] = z.argmax(-1).astype(np.float32)\n",
                            in, kRef);
        want[static_cast<size_t>(s)] = ref.at("best").data;
    }
    KvCaches caches;
    ASSERT_TRUE(kv_cache_init_batched(&caches, test::cpu_backend(), 64, t_max, d, 2, b, GGML_TYPE_F32));
    {
        ContextPtr ctx = graph_context();
        const CrossKvGraph g = build_cross_kv_graph_batched(ctx.get(), l.m().weights, l.m().hparams, caches, t_max, b);
        ASSERT_NE(g.graph, nullptr);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, adapted}}));
    }
    // Everything starts hidden and the real frames are opened. The second sequence ends with 0 and
    // four times -inf; without those its tokens would attend to random frames the reference never
    // saw.
    std::vector<float> cross_mask(static_cast<size_t>(b * t_max), -INFINITY);
    for (int s = 0; s < b; ++s)
        for (int k = 0; k < lengths[s]; ++k) cross_mask[static_cast<size_t>(s * t_max + k)] = 0.0f;
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        ContextPtr ctx = graph_context(size_t{16} << 20);
        // The window of 8 rows is the same at each step although the cache has room for 64; kv_idx
        // says which row is written and self_mask which rows are read.
        const BatchedStepGraph g =
            build_step_graph_batched(ctx.get(), l.m().weights, l.m().hparams, caches, window, t_max, b, true);
        ASSERT_NE(g.graph, nullptr);
        // Row p is open as well, because the token's own key and value go there and take part in
        // its attention. At p = 2 the second sequence has entries 8, 9 and 10 open, and 11 to 15
        // stay hidden as rows no step has filled yet.
        std::vector<float> self_mask(static_cast<size_t>(b * window), -INFINITY);
        for (int s = 0; s < b; ++s)
            for (int k = 0; k <= p; ++k) self_mask[static_cast<size_t>(s * window + k)] = 0.0f;
        const float at = static_cast<float>(p);
        const auto i = static_cast<size_t>(p);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {tokens[0][i], tokens[1][i]}},
                                      {g.pos_ids, {at, at}},
                                      {g.kv_idx, {at, at}},
                                      {g.self_mask, self_mask},
                                      {g.cross_mask, cross_mask}}));
        EXPECT_EQ(read_floats(g.argmax), (std::vector<float>{want[0][i], want[1][i]}));
    }
    kv_cache_free(&caches);
}

// A stream's slices projected one by one and committed from the host fill the cross rows that one
// pass over all frames fills.
TEST(MoonshineStreamingDecoder, SlicesProjectedAndCommittedEqualOnePass) {
    const Loaded l = load(MoonshineStreamingFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const Weights & w = l.m().weights;
    const HParams & hp = l.m().hparams;
    const int t = 5, d = 16;
    const std::vector<float> adapted = test::random_values(static_cast<size_t>(t * d), 23, 1.0f);
    // One list per layer. Slices are appended in frame order, so after 3 and then 2 frames each
    // list holds 5 * 16 = 80 values, frame after frame, as the commit graph takes them.
    std::vector<std::vector<float>> k_lists(2), v_lists(2);
    for (const auto [first, count] : {std::pair{0, 3}, std::pair{3, 2}}) {
        ContextPtr ctx = graph_context();
        const CrossKvProjGraph g = build_cross_kv_proj_graph(ctx.get(), w, hp, count);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_EQ(g.k.size(), 2u);
        EXPECT_STREQ(ggml_get_name(g.v[1]), "xkv.proj.v.1");
        BuiltGraph run;
        // The second slice is floats 48 to 79. The builder is given no cache, so the rows of a
        // slice depend on its own frames alone.
        ASSERT_TRUE(run.run(g.graph, {{g.input, std::vector<float>(adapted.begin() + first * d,
                                                                   adapted.begin() + (first + count) * d)}}));
        for (size_t l = 0; l < 2; ++l) {
            for (auto [tensor, list] : {std::pair{g.k[l], &k_lists[l]}, std::pair{g.v[l], &v_lists[l]}}) {
                const std::vector<float> rows = read_floats(tensor);
                list->insert(list->end(), rows.begin(), rows.end());
            }
        }
    }
    KvCaches whole, committed;
    ASSERT_TRUE(kv_cache_init(&whole, test::cpu_backend(), 8, t, d, 2, GGML_TYPE_F32));
    ASSERT_TRUE(kv_cache_init(&committed, test::cpu_backend(), 8, t, d, 2, GGML_TYPE_F32));
    {
        ContextPtr ctx = graph_context();
        const CrossKvGraph g = build_cross_kv_graph(ctx.get(), w, hp, whole, t);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, adapted}}));
    }
    {
        ContextPtr ctx = graph_context();
        // Takes no weights: the rows are already projected and only have to reach their place in
        // the cache.
        const CrossKvCommitGraph g = build_cross_kv_commit_graph(ctx.get(), hp, committed, t);
        ASSERT_NE(g.graph, nullptr);
        test::GraphInputs inputs;
        for (size_t l = 0; l < 2; ++l) {
            inputs.push_back({g.k_in[l], k_lists[l]});
            inputs.push_back({g.v_in[l], v_lists[l]});
        }
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
    }
    // Each cross tensor holds the rows of both layers, so one comparison covers all keys and the
    // next all values.
    test::expect_close(read_floats(committed.k_cross), read_floats(whole.k_cross), 1e-5f, 1e-5f, "keys");
    test::expect_close(read_floats(committed.v_cross), read_floats(whole.v_cross), 1e-5f, 1e-5f, "values");
    kv_cache_free(&whole);
    kv_cache_free(&committed);
}

TEST(MoonshineStreamingDecoder, RefusalsNameThisArchitecture) {
    const Loaded l = load(MoonshineStreamingFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    test::LogCapture capture;
    KvCaches caches;
    ASSERT_TRUE(kv_cache_init(&caches, test::cpu_backend(), 16, 4, 16, 2, GGML_TYPE_F16));
    ContextPtr ctx = graph_context();
    const Weights & w = l.m().weights;
    const HParams & hp = l.m().hparams;
    // The self rows needed are the cached ones plus the new one: 15 + 1 = 16 just fits, while 16 +
    // 1 = 17 would pass the end of the cache.
    EXPECT_NE(build_decoder_graph_kv(ctx.get(), w, hp, caches, 1, 15, 4, true, true).graph, nullptr);  // n_kv = n_ctx
    EXPECT_EQ(build_decoder_graph_kv(ctx.get(), w, hp, caches, 1, 16, 4, true, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming decoder_kv: n_kv=17 exceeds n_ctx=16"));
    EXPECT_EQ(build_cross_kv_graph(ctx.get(), w, hp, caches, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming cross_kv: invalid arg ("));
    EXPECT_EQ(build_cross_kv_proj_graph(ctx.get(), w, hp, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming cross_kv_proj: invalid arg ("));
    EXPECT_EQ(build_cross_kv_commit_graph(ctx.get(), hp, KvCaches{}, 4).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming cross_kv_commit: invalid arg (ctx="));
    EXPECT_TRUE(capture.contains(", T_enc=4, cache=null)"));
    // The last argument selects the attention path; the batched step is built with flash attention
    // or not at all.
    EXPECT_EQ(build_step_graph_batched(ctx.get(), w, hp, caches, 8, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 moonshine_streaming step(batched): requires flash path"));
    kv_cache_free(&caches);
}

}  // namespace
}  // namespace sornak::moonshine_streaming
