// The canary decoder graphs against a numpy reference written from the formulas: the cross
// keys and values of an encoder output, a three-token prompt pass (log-probabilities of every
// position) and one cached step (logits and arg-max), with either attention path and cache type;
// the cache layout, the graph inputs and the builders' refusals.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/canary_fixture.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::canary {
namespace {

using test::Array;
using test::CanaryFixture;

const std::string kDecoderRef = SORNAK_TEST_PYTHON_DIR "/canary_decoder_ref.py";

using test::ContextPtr;
using test::graph_context;
using Compute = test::BuiltGraph;

// Values come back as floats whatever the tensor's type, which is why the tests compare the
// arg-max with float vectors.
std::vector<float> read(const ggml_tensor * t) { return test::read_values(t); }

// Owns the loaded model; the reference from m() lives only as long as this object. m()
// dereferences the cast without a check, so each test asserts `model` before calling it.
struct Loaded {
    std::unique_ptr<sornak_model, test::ModelFree> model;
    const CanaryModel & m() const { return *dynamic_cast<const CanaryModel *>(model.get()); }
};

Loaded load(const CanaryFixture & f) {
    const test::TempDir dir;
    const std::string path = dir.file("canary.gguf");
    f.write(path);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    sornak_model * model = nullptr;
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value. After a failed load the caller's ASSERT_TRUE(l.model) ends the test.
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_OK);
    return Loaded{std::unique_ptr<sornak_model, test::ModelFree>(model)};
}

std::map<std::string, Array> weight_arrays(const CanaryFixture & f, const std::string & prefix) {
    return test::fixture_arrays(f, prefix);
}

// The shared FastConformer with full attention and no scaling, then the projection to the
// decoder's width.
TEST(CanaryGraphs, EncoderMatchesTheReference) {
    CanaryFixture f;
    f.enc_n_layers = 2;
    // Differs from the encoder's own width of 32, so the output's ne[0] of 24 shows that the
    // projection ran.
    f.dec_d_model = 24;
    f.encoder_decoder_proj = true;
    const Loaded l = load(f);
    ASSERT_TRUE(l.model);
    const CanaryModel & m = l.m();
    const int n_mel = 70, t = 9;  // ceil(70 / 8)
    const std::vector<float> mel = test::random_values(static_cast<size_t>(128 * n_mel), 3, 1.0f);
    std::map<std::string, Array> in = weight_arrays(f, "enc.");
    // Numpy shapes list the slowest axis first: the 70 frames of one mel bin are contiguous. The
    // same flat vector is fed to g.mel_in, so graph and reference must agree on this order.
    in["mel"] = Array{{1, 1, 128, n_mel}, mel};
    // The reference encoder stops at width 32, kept as `native`. The projection is applied here:
    // (9, 32) @ weight.T (32, 24) + bias gives the (9, 24) `final`.
    const auto ref = test::run_numpy(
        "hp = {'d_model': 32, 'n_heads': 4, 'conv_kernel': 9, 'n_layers': 2, 'style': 'regular', 'left': -1,\n"
        "      'right': -1, 'xscaling': False, 'use_bias': True}\n"
        "o = ref.encoder(inputs['mel'], inputs, hp)\n"
        "outputs['native'] = o['final']\n"
        "outputs['final'] = o['final'] @ inputs['enc.proj.weight'].T.astype(np.float64) + inputs['enc.proj.bias']\n",
        in, SORNAK_TEST_PYTHON_DIR "/fastconformer_ref.py");
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        ContextPtr ctx = graph_context();
        const EncoderGraph g = build_encoder_graph(ctx.get(), m.weights, m.hparams, n_mel, 0, flash, nullptr);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.pos_emb_in, nullptr);
        // Relative offsets run from -(t - 1) to t - 1, so 9 encoder frames need 17 rows.
        EXPECT_EQ(g.pos_emb_in->ne[1], 2 * t - 1);
        std::vector<float> table, inv_freq;
        fill_pos_table(m.hparams, t, table, inv_freq);
        Compute run;
        ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}, {g.pos_emb_in, table}}));
        ASSERT_EQ(g.output->ne[0], 24);
        ASSERT_EQ(g.output->ne[1], t);
        const float tol = flash ? 3e-3f : 2e-4f;
        // Checking the output before the projection as well separates an encoder error, which
        // fails both comparisons, from a projection error, which fails only `final`.
        test::expect_close(read(g.native_out), ref.at("native").data, tol, tol, "native");
        test::expect_close(read(g.output), ref.at("final").data, tol, tol, "final");
    }
}

TEST(CanaryGraphs, DecoderMatchesTheReferenceForEitherAttentionAndCache) {
    CanaryFixture f;
    f.activation = "silu";
    const Loaded l = load(f);
    ASSERT_TRUE(l.model);
    const CanaryModel & m = l.m();
    const CanaryHParams & hp = m.hparams;
    const int t_enc = 5, d = hp.dec_d_model, vocab = hp.vocab_size;
    const std::vector<float> enc = test::random_values(static_cast<size_t>(t_enc * d), 7, 1.0f);
    // The reference decodes all four tokens in one pass, while the graphs take three and then one.
    // Under causal attention the fourth row must not depend on that split, so z[3:] is the
    // expected result of the cached step.
    const std::vector<float> prompt = {2, 11, 9}, step = {20};

    std::map<std::string, Array> in = weight_arrays(f, "dec.");
    in["enc"] = Array{{t_enc, d}, enc};
    in["tokens"] = Array{{4}, {2, 11, 9, 20}};
    const auto ref = test::run_numpy(
        "hp = {'n_heads': 4, 'n_layers': 2, 'activation': 'silu'}\n"
        "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
        "outputs['prompt'] = ref.log_softmax(z[:3])\n"
        "outputs['step'] = z[3:]\n",
        in, kDecoderRef);

    // Only explicit attention with an F32 cache gets the tight tolerance. An F16 cache alone can
    // round a value by about 2^-11, or 4.9e-4 of its size, which is already more than 2e-4.
    struct Case {
        bool flash;
        ggml_type cache;
        float tol;
    };
    for (const Case c : {Case{false, GGML_TYPE_F32, 2e-4f}, Case{true, GGML_TYPE_F32, 3e-3f},
                         Case{false, GGML_TYPE_F16, 3e-3f}, Case{true, GGML_TYPE_F16, 3e-3f}}) {
        SCOPED_TRACE(std::string(c.flash ? "flash " : "explicit ") + ggml_type_name(c.cache));
        CanaryKvCache cache;
        ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 16, t_enc, d, hp.dec_n_layers, c.cache));
        {
            ContextPtr ctx = graph_context();
            // Has to run before either decoder graph: it fills the cross keys and values that they
            // read. Each graph lives in its own context, so the cache is all that passes from one
            // block to the next.
            const CrossKvGraph g = build_cross_kv_graph(ctx.get(), m.weights, hp, cache, t_enc);
            ASSERT_NE(g.graph, nullptr);
            Compute run;
            ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, enc}}));
        }
        {
            ContextPtr ctx = graph_context();
            // Three tokens with nothing cached before them. With the arg-max flag off, `argmax`
            // stays null and `logits` holds log-probabilities for all three positions, hence the
            // reference's log_softmax.
            const DecoderGraph g = build_decoder_graph_kv(ctx.get(), m.weights, hp, cache, 3, 0, t_enc, false, c.flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.causal_mask, nullptr);
            EXPECT_EQ(g.argmax, nullptr);
            EXPECT_NE(g.self_attn_taps[0], nullptr);
            EXPECT_NE(g.ffn_taps[1], nullptr);
            // Row q is the querying token and column k the one attended to. The mask is added to
            // the scores before the softmax, so 0 keeps an entry and -1e9 removes it: row 1 is {0,
            // 0, -1e9}.
            std::vector<float> mask(9);
            for (int q = 0; q < 3; ++q)
                for (int k = 0; k < 3; ++k) mask[static_cast<size_t>(q * 3 + k)] = k <= q ? 0.0f : -1e9f;
            Compute run;
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, prompt}, {g.pos_ids, {0, 1, 2}}, {g.causal_mask, mask}}));
            test::expect_close(read(g.logits), ref.at("prompt").data, c.tol, c.tol, "prompt");
        }
        {
            ContextPtr ctx = graph_context();
            // One token at position 3, after the three that the prompt pass left in the cache; run
            // without that pass it would attend to empty slots. The flag is on here, so raw logits
            // and an arg-max are read.
            const DecoderGraph g = build_decoder_graph_kv(ctx.get(), m.weights, hp, cache, 1, 3, t_enc, true, c.flash);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.causal_mask, nullptr);  // one token needs no mask
            Compute run;
            ASSERT_TRUE(run.run(g.graph, {{g.token_ids, step}, {g.pos_ids, {3}}}));
            const std::vector<float> & want = ref.at("step").data;
            test::expect_close(read(g.logits_raw), want, c.tol, c.tol, "step");
            const auto best = std::max_element(want.begin(), want.end()) - want.begin();
            EXPECT_EQ(read(g.argmax), std::vector<float>{static_cast<float>(best)});
        }
        // Layer 1's self keys of position 3 sit at (1 × 16 + 3) × d in the cache.
        const std::vector<float> keys = read(cache.k_self);
        EXPECT_NE(keys[static_cast<size_t>((16 + 3) * d)], 0.0f);
        // Only positions 0 to 3 were decoded, so slot 4 must still hold the zero it started with.
        // A nonzero value would mean a write beyond the step's own position.
        EXPECT_EQ(keys[static_cast<size_t>((16 + 4) * d)], 0.0f);
        EXPECT_EQ(vocab, 48);
        kv_cache_free(&cache);
        EXPECT_EQ(cache.buffer, nullptr);
    }
}

// Two sequences of different encoder lengths stepped together: each step's arg-max is that of the
// reference decoder over the sequence's own frames.
TEST(CanaryGraphs, BatchedStepsFollowTheReference) {
    // The activation stays at the fixture's default, which the 'relu' in the reference's hp below
    // has to match.
    CanaryFixture f;
    const Loaded l = load(f);
    ASSERT_TRUE(l.model);
    const CanaryModel & m = l.m();
    const CanaryHParams & hp = m.hparams;
    // The step graph looks at a window of 8 self slots out of the cache's 16; the four steps fit
    // inside it.
    const int t_max = 5, d = hp.dec_d_model, window = 8, b = 2;
    const int lengths[] = {5, 3};
    const std::vector<float> enc = test::random_values(static_cast<size_t>(b * t_max * d), 11, 1.0f);
    const std::vector<std::vector<float>> tokens = {{2, 11, 9, 20}, {2, 12, 9, 30}};
    std::vector<std::vector<float>> want(b);
    for (int s = 0; s < b; ++s) {
        std::map<std::string, Array> in = weight_arrays(f, "dec.");
        // Only the sequence's real frames go to the reference: for s = 1 that is elements 5d up to
        // 8d. The graph receives all five frames, so its results match only if the cross mask
        // hides the last two.
        in["enc"] = Array{{lengths[s], d},
                          std::vector<float>(enc.begin() + s * t_max * d, enc.begin() + (s * t_max + lengths[s]) * d)};
        in["tokens"] = Array{{4}, tokens[static_cast<size_t>(s)]};
        const auto ref = test::run_numpy(
            "hp = {'n_heads': 4, 'n_layers': 2, 'activation': 'relu'}\n"
            "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
            "outputs['best'] = z.argmax(-1).astype(np.float32)\n",
            in, kDecoderRef);
        want[static_cast<size_t>(s)] = ref.at("best").data;
    }
    CanaryKvCache cache;
    ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, t_max, d, hp.dec_n_layers, b, GGML_TYPE_F16));
    {
        ContextPtr ctx = graph_context();
        // Takes no lengths, so keys and values are computed for the padding frames too; hiding
        // them is left to the cross mask of each step.
        const CrossKvGraph g = build_cross_kv_graph_batched(ctx.get(), m.weights, hp, cache, t_max, b);
        ASSERT_NE(g.graph, nullptr);
        Compute run;
        ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, enc}}));
    }
    // One row of t_max entries per sequence, closed at first and then opened for real frames: the
    // second row becomes {0, 0, 0, -inf, -inf}. It stays the same for every step.
    std::vector<float> cross_mask(static_cast<size_t>(b * t_max), -INFINITY);
    for (int s = 0; s < b; ++s)
        for (int t = 0; t < lengths[s]; ++t) cross_mask[static_cast<size_t>(s * t_max + t)] = 0.0f;
    // There is no separate prompt pass: every token goes through a step of its own. The steps must
    // run in order, since step p reads the slots written by steps 0 to p - 1.
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        ContextPtr ctx = graph_context();
        const BatchedStepGraph g = build_step_graph_batched(ctx.get(), m.weights, hp, cache, window, t_max, b, true);
        ASSERT_NE(g.graph, nullptr);
        // Slots 0 to p are open, including the one this step writes; at p = 2 each row is three
        // zeros and five -inf. Later slots hold nothing yet and must stay closed.
        std::vector<float> self_mask(static_cast<size_t>(b * window), -INFINITY);
        for (int s = 0; s < b; ++s)
            for (int k = 0; k <= p; ++k) self_mask[static_cast<size_t>(s * window + k)] = 0.0f;
        // Both sequences advance together, so one number serves as position and as cache slot for
        // each.
        const float at = static_cast<float>(p);
        Compute run;
        ASSERT_TRUE(
            run.run(g.graph, {{g.token_ids, {tokens[0][static_cast<size_t>(p)], tokens[1][static_cast<size_t>(p)]}},
                              {g.pos_ids, {at, at}},
                              {g.kv_idx, {at, at}},
                              {g.self_mask, self_mask},
                              {g.cross_mask, cross_mask}}));
        // The next input comes from the fixed token lists, not from this arg-max, so a wrong
        // prediction at one step does not alter the inputs of later ones.
        EXPECT_EQ(read(g.argmax),
                  (std::vector<float>{want[0][static_cast<size_t>(p)], want[1][static_cast<size_t>(p)]}));
    }
    kv_cache_free(&cache);
}

TEST(CanaryGraphs, CacheSizeReportAndRefusals) {
    test::LogCapture capture;
    CanaryKvCache cache;
    EXPECT_FALSE(kv_cache_init(&cache, test::cpu_backend(), 8, 4, 8, 1, GGML_TYPE_Q8_0));
    EXPECT_TRUE(capture.contains("3 canary kv_cache: unsupported kv_type=8"));
    // 4 layers of 1024 × 1024 self and 100 × 1024 cross values, keys and values, in F16.
    ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 1024, 100, 1024, 4, GGML_TYPE_F16));
    // 4 layers × (1024 + 100) positions × 1024 values × 2 for keys and values × 2 bytes =
    // 18,415,616 bytes, which is 17.56 when divided by 2^20.
    EXPECT_TRUE(capture.contains(
        "1 canary kv_cache: allocated 17.6 MB (f16) (self: 1024 session x 4 layers, cross: 100 T_enc x 4 layers)"));
    EXPECT_EQ(ggml_nelements(cache.k_self), 4 * 1024 * 1024);
    kv_cache_free(&cache);

    CanaryFixture f;
    const Loaded l = load(f);
    ASSERT_TRUE(l.model);
    // A copy, so that changing subsampling_factor further down leaves the loaded model's own
    // parameters alone.
    CanaryHParams hp = l.m().hparams;
    ContextPtr ctx = graph_context();
    // Zero tokens are refused with an empty result. The cache was freed above, so this call and
    // the zero-frame one below must return before using its tensors.
    EXPECT_EQ(build_decoder_graph_kv(ctx.get(), l.m().weights, hp, cache, 0, 0, 4, true, false).graph, nullptr);
    EXPECT_TRUE(capture.contains("canary decoder_kv: invalid arg ("));
    EXPECT_EQ(build_cross_kv_graph(ctx.get(), l.m().weights, hp, cache, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("canary cross_kv: invalid arg ("));
    CanaryKvCache small;
    ASSERT_TRUE(kv_cache_init(&small, test::cpu_backend(), 16, 4, hp.dec_d_model, hp.dec_n_layers, GGML_TYPE_F16));
    // The window may be as large as the cache but no larger: 32 over 16 positions is refused,
    // while exactly 16 builds.
    EXPECT_EQ(build_step_graph(ctx.get(), l.m().weights, hp, small, 32, 4, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 canary step: max_n_kv=32 exceeds kv_cache.n_ctx=16"));
    EXPECT_NE(build_step_graph(ctx.get(), l.m().weights, hp, small, 16, 4, true).graph, nullptr);
    kv_cache_free(&small);
    // The last argument selects flash attention, the only path the batched step has. The message
    // must name that reason even though the cache passed in is already freed.
    EXPECT_EQ(build_step_graph_batched(ctx.get(), l.m().weights, hp, cache, 8, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 canary step(batched): requires flash path"));
    // Changed last, because the builders above need the parameters as loaded. Only the factor is
    // off; the 128 mel bins in the message are the supported number.
    hp.subsampling_factor = 4;
    EXPECT_EQ(build_encoder_graph(ctx.get(), l.m().weights, hp, 100, 0, true, nullptr).graph, nullptr);
    EXPECT_TRUE(capture.contains(
        "3 canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"));
}

}  // namespace
}  // namespace sornak::canary
