// The funasr_nano graphs against a numpy reference written from the formulas: the SAN-M encoder
// (main and tp stacks, no tp stack, F16 weights), the adaptor (with and without blocks), the
// prefill with the adaptor rows spliced in (and without audio) and one step after it; which stack
// layers are kept for the dumps, and the builders' refusals.
#include "arch/funasr_nano/graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "graph/sanm.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/funasr_nano_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::funasr_nano {
namespace {

using test::Array;
using test::FunAsrNanoFixture;

// Path of the Python module that each run_numpy call below gets; the scripts reach it as `ref`.
// The join is by literal concatenation, so the macro has to expand to a string literal.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/funasr_nano_ref.py";
using Loaded = test::LoadedModel<FunAsrNanoModel>;

// Leaves the check to the caller: a test asserts l.status before it touches l.m().
Loaded load(const FunAsrNanoFixture & f) { return test::load_fixture<FunAsrNanoModel>(f, "funasr_nano.gguf"); }

// Counts 0 … n-1 as floats, because the runner takes its inputs as float vectors, positions
// included; iota(3) is 0, 1, 2 and iota(0) is empty.
std::vector<float> iota(int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(i));
    return v;
}

// Row r open on columns 0 … open[r].
std::vector<float> mask_rows(int width, const std::vector<int> & open) {
    // Rows are laid end to end. Width 4 with open = {0, 2} gives 0 -inf -inf -inf, then 0 0 0
    // -inf; the mask is added to attention scores, so 0 lets a column through and -inf shuts it
    // out.
    std::vector<float> m;
    for (int last : open)
        for (int c = 0; c < width; ++c) m.push_back(c <= last ? 0.0f : -INFINITY);
    return m;
}

// Frees the cache when the scope ends, also when an ASSERT leaves the test early. Declare it
// before the graph contexts that use it, so that it is destroyed after them.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

// One line of Python that sets `hp`, ending in a newline so that the caller can append its own
// statements. std::to_string writes six decimals: 1e-6 arrives as 0.000001, while an eps below
// half of that would arrive as 0.
std::string encoder_hparams(const FunAsrNanoFixture & f) {
    return "hp = dict(d_model=" + std::to_string(f.enc_d_model) + ", n_heads=" + std::to_string(f.enc_n_heads) +
           ", n_blocks=" + std::to_string(f.enc_n_blocks) + ", tp_blocks=" + std::to_string(f.enc_tp_blocks) +
           ", ad_heads=" + std::to_string(f.ad_n_heads) + ", ad_blocks=" + std::to_string(f.ad_n_blocks) +
           ", ad_eps=" + std::to_string(f.ad_eps) + ")\n";
}

// Runs the built graph and the numpy encoder on the same weights and random features, then
// compares every output value.
TEST(FunAsrNanoGraphs, EncoderMatchesTheReference) {
    struct Case {
        const char * what;
        // n_blocks counts the separate first layer too, so 3 means that layer plus a main stack of
        // two.
        int n_blocks, tp_blocks;
        ggml_type matrix, conv;
        // Handed to expect_close as both of its tolerances.
        float tol;
    };
    // The F16 row gets a limit twenty times wider than the F32 rows, as half precision keeps only
    // about three decimal digits of a weight.
    const Case cases[] = {
        {"main and tp stacks", 3, 2, GGML_TYPE_F32, GGML_TYPE_F32, 1e-3f},
        {"no tp stack: only its norm", 2, 0, GGML_TYPE_F32, GGML_TYPE_F32, 1e-3f},
        {"F16 weights and kernels", 4, 1, GGML_TYPE_F16, GGML_TYPE_F16, 2e-2f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so no setting carries over from the one before.
        FunAsrNanoFixture f;
        f.enc_n_blocks = c.n_blocks;
        f.enc_tp_blocks = c.tp_blocks;
        f.matrix = c.matrix;
        f.conv = c.conv;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const int t = 13, din = f.d_input();
        const std::vector<float> features = test::random_values(static_cast<size_t>(t * din), 7, 1.0f);
        std::vector<float> positions;
        // The graph takes its positions as an input, filled here by the engine's own function. The
        // reference is not given them, so an error in that function shows up as a mismatch in the
        // output.
        sinusoidal_positions(&positions, din, t);
        // The graph's tensors live in this context, so it has to outlast both the run and the
        // reads of g.output.
        const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, t);
        ASSERT_NE(g.output, nullptr);
        // ggml puts the fastest-moving dimension first: ne[0] is the width and ne[1] the frames,
        // the reverse of the numpy shape {t, din} used below.
        EXPECT_EQ(g.output->ne[0], 16);
        EXPECT_EQ(g.output->ne[1], t);
        // This is the node capacity the graph was created with, not the number of nodes in it; a
        // deeper encoder must still fit.
        EXPECT_EQ(ggml_graph_size(g.graph), 8192);
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.features, features}, {g.positions, positions}}));
        std::map<std::string, Array> in = test::fixture_arrays(f, "enc.");
        in["features"] = {{t, din}, features};
        const auto want = test::run_numpy(
            encoder_hparams(f) + "outputs['y'] = ref.encode(inputs['features'], inputs, hp)\n", in, kRef);
        test::expect_close(test::read_floats(g.output), want.at("y").data, c.tol, c.tol);
        // With no tp stack the norm follows the main stack's norm at once.
        if (c.tp_blocks == 0) {
            // Compares pointers, three operations back from the output. A layer between the two
            // norms would put another tensor there; so would building the norm from a different
            // number of operations.
            EXPECT_EQ(g.output->src[0]->src[0]->src[0], g.taps.after_norm);
        }
    }
}

TEST(FunAsrNanoGraphs, StackLayersKeptForDumpsTable) {
    struct Case {
        int32_t count;
        std::vector<int32_t> kept;
    };
    // -1 marks an unused slot. The rows fit "first, count / 2, last, repeats dropped": 6 gives 0,
    // 3, 5, while 2 gives 0, 1 and then 1 again, which becomes -1.
    const Case cases[] = {{0, {-1, -1, -1}}, {1, {0, -1, -1}}, {2, {0, 1, -1}}, {3, {0, 1, 2}}, {6, {0, 3, 5}}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.count);
        // Left uninitialised, so the function has to write all three slots, even for a count of 0.
        int32_t got[3];
        sanm_stack_tap_indices(c.count, got);
        EXPECT_EQ(std::vector<int32_t>(got, got + 3), c.kept);
    }
    // n_blocks 2: the main stack after the first layer is one layer, named once.
    FunAsrNanoFixture f;
    f.enc_n_blocks = 2;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
    // The graph is built but never run, so four frames and no input values are enough to look up
    // names.
    const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 4);
    ASSERT_NE(g.graph, nullptr);
    // The lookup goes by tensor name and gives null when no tensor in the graph carries it, so
    // this also pins the names the dumps rely on.
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.encoders.0.out"), nullptr);
    EXPECT_EQ(g.taps.main[1], nullptr);
    EXPECT_EQ(g.taps.main[2], nullptr);
    // The fixture's tp stack has two layers, so its last one is number 1.
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "enc.tp_encoders.1.out"), nullptr);
    for (const char * name : {"enc.embed.out", "enc.encoders0.0.out", "enc.after_norm.out", "enc.tp_norm.out"})
        EXPECT_NE(ggml_graph_get_tensor(g.graph, name), nullptr) << name;
}

// The zero case leaves only what surrounds the blocks; the reference follows through ad_blocks in
// `hp`.
TEST(FunAsrNanoGraphs, AdaptorMatchesTheReference) {
    for (const int blocks : {2, 0}) {
        SCOPED_TRACE(blocks);
        FunAsrNanoFixture f;
        f.ad_n_blocks = blocks;
        // The smallest power of ten that encoder_hparams can still print without it turning into
        // 0.
        f.ad_eps = 1e-6f;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const int t = 11;
        // Random rows of the encoder's width, 16, take the place of encoder output, so a fault in
        // the encoder cannot fail this test.
        const std::vector<float> enc = test::random_values(static_cast<size_t>(t * 16), 3, 1.0f);
        const test::ContextPtr ctx = test::graph_context(size_t{8} << 20);
        const AdaptorGraph g = build_adaptor_graph(ctx.get(), l.m().weights, l.m().hparams, t);
        ASSERT_NE(g.output, nullptr);
        EXPECT_EQ(g.output->ne[0], 32);
        EXPECT_EQ(g.output->ne[1], t);
        // block0 has to be null exactly when there are no blocks, so code that dumps it must check
        // first.
        EXPECT_EQ(g.block0 != nullptr, blocks > 0);
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.input, enc}}));
        std::map<std::string, Array> in = test::fixture_arrays(f, "adaptor.");
        in["enc"] = {{t, 16}, enc};
        const auto want =
            test::run_numpy(encoder_hparams(f) + "outputs['y'] = ref.adapt(inputs['enc'], inputs, hp)\n", in, kRef);
        test::expect_close(test::read_floats(g.output), want.at("y").data, 1e-3f, 1e-3f);
    }
}

struct PrefillCase {
    const char * what;
    // The three parts add up to the prompt length: 9 + 7 + 5 = 21.
    int prefix, n_audio, suffix;
    bool flash;
    int32_t kv_type;  // 0 F32, 1 F16
    // When true, the last block gives one row instead of one per token. The logits are those of
    // the last position either way.
    bool last_row_only;
    float tol;
};

// A prompt with its audio rows after `prefix` tokens, then one step at the next position: both
// against the reference decoder.
TEST(FunAsrNanoGraphs, PrefillAndStepMatchTheReference) {
    const FunAsrNanoFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const FunAsrNanoModel & m = l.m();
    const test::DecoderLmFixture lm = f.decoder();
    // The F16 cache rounds the stored keys and values, hence 3e-2 against 2e-3 for the F32 cache.
    const PrefillCase cases[] = {
        {"plain attention, F32 cache", 9, 7, 5, false, 0, true, 2e-3f},
        {"flash attention, F16 cache", 9, 7, 5, true, 1, true, 3e-2f},
        {"every row through the blocks, as when dumping", 9, 7, 5, true, 1, false, 3e-2f},
        {"no audio rows", 12, 0, 0, false, 0, true, 2e-3f},
    };
    for (const PrefillCase & c : cases) {
        SCOPED_TRACE(c.what);
        const int t = c.prefix + c.n_audio + c.suffix, h = 32;
        std::vector<float> ids;
        // Text positions get ids from 97 up, audio positions 0. With 9, 7 and 5, ids 9 to 15 are 0
        // and number 16 is 113. The embeddings of those zeros are replaced by the audio rows, so
        // their value does not reach the result.
        for (int i = 0; i < t; ++i)
            ids.push_back(static_cast<float>(i < c.prefix || i >= c.prefix + c.n_audio ? 97 + i % 20 : 0));
        // At least one row, so the array is never empty; without audio neither the script nor the
        // graph reads it.
        const std::vector<float> audio = test::random_values(static_cast<size_t>(h * std::max(c.n_audio, 1)), 21, 0.5f);
        // A fixed token rather than the prefill's best one: both sides step with the same input
        // even if their logits differ slightly.
        const int32_t next = 'q';
        std::map<std::string, Array> in = lm.reference_arrays([&](const std::string & name) { return f.values(name); });
        in["ids"] = {{t}, ids};
        in["audio"] = {{std::max(c.n_audio, 1), h}, audio};
        // For 9 and 7 this reads x[:9], audio, x[16:], so the prompt keeps its length.
        const std::string splice = c.n_audio > 0
                                       ? "x = np.concatenate([x[:" + std::to_string(c.prefix) +
                                             "], inputs['audio'], x[" + std::to_string(c.prefix + c.n_audio) + ":]])\n"
                                       : "";
        // The step uses the cache that the prompt left behind, at position len(ids), as the graph
        // does further down.
        const auto want = test::run_numpy("hp = " + lm.reference_hparams() +
                                              "\nids = inputs['ids'].astype(int)\nx = inputs['E'][ids]\n" + splice +
                                              "x, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
                                              "outputs['prefill'] = ref.lm.logits(x[-1], inputs, hp)\n"
                                              "y = ref.lm.decode_token(" +
                                              std::to_string(next) +
                                              ", len(ids), inputs, hp, cache)\n"
                                              "outputs['step'] = ref.lm.logits(y[-1], inputs, hp)\n",
                                          in, kRef);
        // A new cache for each case, so rows written by the previous one cannot be read.
        KvCacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, c.kv_type));
        {
            // The prefill has its own scope: once its context is gone, only the cache carries the
            // prompt over to the step.
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            const PrefillGraph g = build_prefill_graph(ctx.get(), m.decoder, kv.c, t, c.n_audio, c.prefix, c.suffix,
                                                       c.flash, c.last_row_only);
            ASSERT_NE(g.logits, nullptr);
            EXPECT_EQ(g.audio != nullptr, c.n_audio > 0);
            EXPECT_EQ(g.with_audio != nullptr, c.n_audio > 0);
            EXPECT_EQ(g.last_out->ne[1], c.last_row_only ? 1 : t);
            std::vector<int> open;
            // Row i may look at columns 0 … i, which makes the mask causal.
            for (int i = 0; i < t; ++i) open.push_back(i);
            test::GraphInputs inputs = {{g.input_ids, ids}, {g.positions, iota(t)}, {g.mask, mask_rows(t, open)}};
            // Without audio the graph has no such input, so there is no tensor to fill.
            if (g.audio) inputs.push_back({g.audio, audio});
            test::BuiltGraph run;
            ASSERT_TRUE(run.run(g.graph, inputs));
            test::expect_close(test::read_floats(g.logits), want.at("prefill").data, c.tol, c.tol, "prefill");
        }
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // The step's window spans all 64 cache rows, most of them not written yet; the mask has to
        // close those.
        const DecoderStepGraph g = build_step_graph(ctx.get(), m.decoder, kv.c, 64, c.flash);
        ASSERT_NE(g.argmax, nullptr);
        test::BuiltGraph run;
        // The token is written to cache row t and must see itself, so columns 0 … t are open. For
        // t = 21 that is 22 columns, with 22 … 63 closed.
        ASSERT_TRUE(run.run(g.graph, {{g.input_id, {static_cast<float>(next)}},
                                      {g.position, {static_cast<float>(t)}},
                                      {g.kv_idx, {static_cast<float>(t)}},
                                      {g.mask, mask_rows(64, {t})}}));
        const std::vector<float> logits = test::read_floats(g.logits);
        test::expect_close(logits, want.at("step").data, c.tol, c.tol, "step");
        // Checked against the graph's own logits, not the reference's, since two nearly equal
        // values could swap places within the tolerance.
        EXPECT_EQ(test::read_floats(g.argmax)[0],
                  static_cast<float>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    }
}

TEST(FunAsrNanoGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(FunAsrNanoFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const FunAsrNanoModel & m = l.m();
    const FunAsrNanoHparams & hp = m.hparams;
    // `kv` holds 64 positions, `empty` is never initialised and `batched` is laid out for a batch
    // of 2.
    KvCacheOwner kv, empty, batched;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, 1));
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched.c, test::cpu_backend(), 64, 2, 8, 2, 2, 1));
    struct Case {
        const char * what;
        // True when a graph came back; a returned graph pointer converts to bool.
        std::function<bool(ggml_context *)> builds;
        std::string message;
    };
    // Each row aims at one check. The 65-token prompt adds up correctly (60 + 2 + 3), so only the
    // cache length can refuse it, while 9 + 7 + 5 = 21 misses the stated 20. The first message
    // stops at "ctx=" because the pointer after it changes from run to run.
    const Case cases[] = {
        {"no frames to encode",
         [&](ggml_context * c) { return build_encoder_graph(c, m.weights, hp, 0).graph != nullptr; },
         "funasr_nano encoder: invalid arg (ctx="},
        {"no frames to adapt",
         [&](ggml_context * c) { return build_adaptor_graph(c, m.weights, hp, -1).graph != nullptr; },
         "funasr_nano adaptor: invalid arg (T_in=-1)"},
        {"no prompt",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 0, 0, 0, 0, true, true).graph; },
         "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"a prompt one token short",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 20, 7, 9, 5, true, true).graph; },
         "funasr_nano decoder: prefix_len(9) + T_audio(7) + suffix_len(5) != T_prompt(20)"},
        {"prefill without a cache",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, empty.c, 8, 2, 3, 3, true, true).graph; },
         "funasr_nano decoder: kv_cache not initialized"},
        {"prompt past the cache",
         [&](ggml_context * c) { return build_prefill_graph(c, m.decoder, kv.c, 65, 2, 60, 3, true, true).graph; },
         "funasr_nano decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0", [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 0, true).graph; },
         "funasr_nano step: invalid arg (max_n_kv=0)"},
        {"step window past the cache",
         [&](ggml_context * c) { return build_step_graph(c, m.decoder, kv.c, 65, true).graph; },
         "funasr_nano step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill without flash",
         [&](ggml_context * c) { return build_prefill_graph_batched(c, m.decoder, batched.c, 8, 2, 2, false).graph; },
         "funasr_nano prefill(batched): requires use_flash"},
        {"batched step without flash",
         [&](ggml_context * c) { return build_step_graph_batched(c, m.decoder, batched.c, 8, 2, false).graph; },
         "funasr_nano step(batched): requires use_flash"},
        {"batched step of another batch",
         [&](ggml_context * c) { return build_step_graph_batched(c, m.decoder, batched.c, 8, 3, true).graph; },
         "funasr_nano step(batched): kv_cache.n_batch=2 != 3"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // Has to exist before the builder is called, and is new for each case, so a message from
        // an earlier case cannot satisfy the check.
        test::LogCapture capture;
        EXPECT_FALSE(c.builds(ctx.get()));
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
}

}  // namespace
}  // namespace sornak::funasr_nano
