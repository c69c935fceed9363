// The cohere_asr graphs against numpy references written from the formulas: the encoder (with the
// batch norm folded and the query bias fused at load) and its projection, the decoder's prompt
// span (log-probabilities), the single-token span and the fixed-window step against the same
// logits, the batched step per sequence; the taps and the builders' refusals.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/cohere/graphs.h"
#include "arch/cohere/model.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/cohere_fixture.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::cohere {
namespace {

using test::Array;
using test::BuiltGraph;
using test::CohereFixture;
using test::read_floats;

using Loaded = test::LoadedModel<CohereModel>;

// Writes the fixture to a file and loads it the regular way, so the graphs get weights that have
// been through the load-time folding and fusing. The references take theirs from the fixture
// directly, which is what makes the comparison test those steps as well.
Loaded load(const CohereFixture & f) {
    return test::load_written<CohereModel>([&](test::GgufWriter & w) { f.fill(w); }, "cohere.gguf");
}

// The weights under `prefix` in numpy order, under their file names.
std::map<std::string, Array> weight_arrays(const CohereFixture & f, const std::string & prefix) {
    std::map<std::string, Array> out;
    for (const test::FixtureTensor & t : f.tensors()) {
        // Keeps names that start with the prefix. The dot in "enc." matters: without it the
        // "enc_dec_proj." tensors would match too.
        if (t.name.rfind(prefix, 0) != 0) continue;
        Array a;
        // ggml lists the innermost dimension first and numpy the outermost, so the shape is
        // reversed: ne {32, 16} becomes (16, 32). The values need no reordering, as the memory
        // layout is the same.
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        a.data = f.values(t);
        out[t.name] = std::move(a);
    }
    return out;
}

// The decoder reference's names for the file's: a pre-norm layer is norm1 / self_attn /
// norm2 / cross_attn / norm3 / ffn, and the head is the token embedding with the file's bias.
const char * const kRenameDecoder =
    "import re\n"
    "w = {}\n"
    "for k, v in inputs.items():\n"
    "    k = re.sub(r'^dec\\.blocks\\.', 'dec.layer.', k)\n"
    "    for a, b in (('norm_self', 'norm1'), ('norm_cross', 'norm2'), ('norm_ff', 'norm3'), ('.out.', '.o.'),\n"
    "                 ('ff.dense_in', 'ffn.up'), ('ff.dense_out', 'ffn.down'), ('dec.final_norm', 'dec.norm')):\n"
    "        k = k.replace(a, b)\n"
    "    w[k] = v\n"
    "w['dec.head.weight'] = inputs['dec.embed.token.weight']\n"
    "w['dec.head.bias'] = inputs['head.bias']\n";

const std::string kDecoderRef = SORNAK_TEST_PYTHON_DIR "/canary_decoder_ref.py";

// Gathers the decoder's weights and the head's bias. The head's weight is not added here: the
// renaming script takes it from the token embedding.
std::map<std::string, Array> decoder_inputs(const CohereFixture & f) {
    std::map<std::string, Array> in = weight_arrays(f, "dec.");
    // at() throws if the fixture has no such tensor, so a missing bias cannot slip through as an
    // empty array. The element is copied before the temporary map goes away.
    in["head.bias"] = weight_arrays(f, "head.").at("head.bias");
    return in;
}

// The reference is computed once and both attention paths are held against it, so they are also
// tied to each other.
TEST(CohereGraphs, EncoderMatchesTheReference) {
    const CohereFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CohereModel & m = l.m();
    // The frame count also follows from three halvings that round up: 70, 35, 18, 9.
    const int n_mel = 70, t = 9;  // (70 − 1) / 8 + 1
    const std::vector<float> mel = test::random_values(static_cast<size_t>(128 * n_mel), 3, 1.0f);
    std::map<std::string, Array> in = weight_arrays(f, "enc.");
    // The projection lies outside the "enc." prefix, so it is added separately for the last step
    // of the script.
    for (auto & [name, a] : weight_arrays(f, "enc_dec_proj.")) in[name] = a;
    // Outermost first: 128 mel bins of 70 frames each, so the frames of one bin are neighbours in
    // memory.
    in["mel"] = Array{{1, 1, 128, n_mel}, mel};
    const auto ref = test::run_numpy(
        "hp = {'d_model': 32, 'n_heads': 4, 'conv_kernel': 9, 'n_layers': 2, 'style': 'regular', 'left': -1,\n"
        "      'right': -1, 'xscaling': False, 'use_bias': True}\n"
        "o = ref.encoder(inputs['mel'], inputs, hp)\n"
        "outputs['final'] = o['final']\n"
        "outputs['proj'] = o['final'] @ inputs['enc_dec_proj.weight'].T.astype(np.float64) + "
        "inputs['enc_dec_proj.bias']\n",
        in, SORNAK_TEST_PYTHON_DIR "/fastconformer_ref.py");
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        test::ContextPtr ctx = test::graph_context();
        const CohereEncoderGraph g = build_encoder_graph(ctx.get(), m.weights, m.hparams, n_mel, 0, flash, nullptr);
        // A builder reports a refusal by a null graph, so this comes before any other field is
        // read.
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.pos_emb_in, nullptr);
        // Relative positions run from −8 to 8 for 9 frames, which makes 17 rows.
        EXPECT_EQ(g.pos_emb_in->ne[1], 2 * t - 1);
        std::vector<float> table, inv_freq;
        // The position table is an input of the graph, not a weight. It must be filled for the
        // encoder's frame count t, not for the 70 mel frames.
        fill_pos_table(m.hparams, t, table, inv_freq);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}, {g.pos_emb_in, table}}));
        // The projection takes the encoder's width of 32 down to 16.
        ASSERT_EQ(g.output->ne[0], 16);
        ASSERT_EQ(g.output->ne[1], t);
        EXPECT_STREQ(ggml_get_name(g.output), "enc_dec_proj.out");
        // The flash path gets a bound 15 times wider than the explicit one.
        const float tol = flash ? 3e-3f : 2e-4f;
        // The encoder's own output is compared before the projected one, so a failure shows which
        // of the two stages went wrong.
        test::expect_close(read_floats(g.final), ref.at("final").data, tol, tol, "final");
        test::expect_close(read_floats(g.output), ref.at("proj").data, tol, tol, "projection");
    }
}

// The middle tap is block L_e / 2 − 1 and only from index 1; the last only when it is not block 0.
// The last block's output is the encoder's final one, and keeps that name.
TEST(CohereGraphs, EncoderTapsFollowTheBlockCount) {
    // In both index fields, -1 means that the tap is absent.
    struct Case {
        int layers;
        int mid;
        int last;
    };
    // One layer gives 1 / 2 − 1 = −1 and three give 0, so neither has a middle tap; four give 1.
    // The last index is layers − 1, except that a single layer's would be block 0 and is dropped.
    for (const Case c : {Case{1, -1, -1}, Case{3, -1, 2}, Case{4, 1, 3}}) {
        SCOPED_TRACE(c.layers);
        CohereFixture f;
        // The layer count decides which tensors the file holds, so it is set before loading and
        // each case loads its own model.
        f.enc_n_layers = c.layers;
        const Loaded l = load(f);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        test::ContextPtr ctx = test::graph_context();
        // The graph is built but not run: names, indices and pointers are settled at build time.
        const CohereEncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 40, 0, true, nullptr);
        ASSERT_NE(g.graph, nullptr);
        ASSERT_NE(g.block0_out, nullptr);
        // With one layer, block 0 is also the last block, so its tensor carries the final name.
        EXPECT_STREQ(ggml_get_name(g.block0_out), c.layers == 1 ? "enc.final" : "enc.block.0.out");
        EXPECT_EQ(g.mid_index, c.mid);
        EXPECT_EQ(g.mid_out != nullptr, c.mid >= 0);
        EXPECT_EQ(g.last_index, c.last);
        // Compares pointers: the last tap is the very tensor of the final output, not a copy of
        // it.
        EXPECT_EQ(g.last_out, c.last >= 0 ? g.final : nullptr);
        if (c.mid >= 0) {
            EXPECT_EQ(ggml_get_name(g.mid_out), "enc.block." + std::to_string(c.mid) + ".out");
        }
    }
}

// A prompt span of three tokens (log-probabilities), then the fourth token by the one-token span
// and by the fixed-window step graph over the same cache: both equal the reference's arg-max, the
// span's logits its logits.
TEST(CohereGraphs, DecoderSpanAndStepMatchTheReference) {
    CohereFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CohereModel & m = l.m();
    const CohereHParams & hp = m.hparams;
    // The window of 8 is shorter than the cache's 16 positions but holds the four tokens used.
    const int t_enc = 5, d = hp.dec_hidden, window = 8;
    const std::vector<float> enc = test::random_values(static_cast<size_t>(t_enc * d), 7, 1.0f);
    std::map<std::string, Array> in = decoder_inputs(f);
    in["enc"] = Array{{t_enc, d}, enc};
    // The first three tokens are the prompt and the fourth is the step. The reference decodes all
    // four at once without a cache; since no position sees later ones, its first three rows equal
    // those of the prompt alone.
    in["tokens"] = Array{{4}, {2, 13, 9, 20}};
    const auto ref = test::run_numpy(std::string(kRenameDecoder) +
                                         "hp = {'n_heads': 2, 'n_layers': 2, 'activation': 'relu'}\n"
                                         "z = ref.decoder(w, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                         "outputs['prompt'] = ref.log_softmax(z[:3])\n"
                                         "outputs['step'] = z[3:]\n"
                                         "outputs['best'] = np.array([z[3].argmax()], dtype=np.float32)\n",
                                     in, kDecoderRef);
    // Runs four combinations of cache type and attention path, each with a cache of its own.
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(std::string(flash ? "flash " : "explicit ") + ggml_type_name(type));
            // The tight bound applies only to explicit attention over an F32 cache. An F16 cache
            // rounds the stored keys and values, so it gets the wider one.
            const float tol = flash || type == GGML_TYPE_F16 ? 3e-3f : 2e-4f;
            CohereKvCache cache;
            ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 16, t_enc, d, hp.dec_n_layers, type));
            {
                test::ContextPtr ctx = test::graph_context();
                // This graph has to run first: it stores the cross-attention keys and values in
                // the cache. The decoder graphs below have no encoder input and read them from
                // there.
                const CohereCrossKvGraph g = build_cross_kv_graph(ctx.get(), m.weights, hp, cache, t_enc);
                ASSERT_NE(g.graph, nullptr);
                BuiltGraph run;
                ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, enc}}));
            }
            {
                test::ContextPtr ctx = test::graph_context();
                // Three tokens starting at position 0. Without the arg-max flag the graph yields
                // log-probabilities and leaves argmax null.
                const CohereDecoderGraph g =
                    build_decoder_graph_kv(ctx.get(), m.weights, hp, cache, 3, 0, t_enc, false, flash);
                ASSERT_NE(g.graph, nullptr);
                ASSERT_NE(g.causal_mask, nullptr);
                EXPECT_EQ(g.argmax, nullptr);
                ASSERT_EQ(g.block_out.size(), 2u);
                EXPECT_STREQ(ggml_get_name(g.block_out[1]), "dec.block.1.out");
                // One row per query position: the first sees itself only, the second two
                // positions, the third all three. Blocked entries hold −1e9 here, whereas the step
                // masks use −infinity.
                std::vector<float> mask(9);
                for (int q = 0; q < 3; ++q)
                    for (int k = 0; k < 3; ++k) mask[static_cast<size_t>(q * 3 + k)] = k <= q ? 0.0f : -1e9f;
                BuiltGraph run;
                ASSERT_TRUE(
                    run.run(g.graph, {{g.token_ids, {2, 13, 9}}, {g.pos_ids, {0, 1, 2}}, {g.causal_mask, mask}}));
                test::expect_close(read_floats(g.logits), ref.at("prompt").data, tol, tol, "prompt");
            }
            {
                test::ContextPtr ctx = test::graph_context();
                // One token at position 3, which continues from the three the prompt span left in
                // the cache. Run on its own, this block would attend to unfilled slots.
                const CohereDecoderGraph g =
                    build_decoder_graph_kv(ctx.get(), m.weights, hp, cache, 1, 3, t_enc, true, flash);
                ASSERT_NE(g.graph, nullptr);
                EXPECT_EQ(g.causal_mask, nullptr);  // one token needs no mask
                BuiltGraph run;
                ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {20}}, {g.pos_ids, {3}}}));
                test::expect_close(read_floats(g.logits_raw), ref.at("step").data, tol, tol, "span step");
                // Token ids are whole numbers, so they are compared exactly and not within the
                // tolerance.
                EXPECT_EQ(read_floats(g.argmax), ref.at("best").data);
            }
            {
                test::ContextPtr ctx = test::graph_context();
                // Repeats the previous step with the other builder: token 20 goes into slot 3
                // again, so both see the same history and must choose the same token.
                const CohereStepGraph g = build_step_graph(ctx.get(), m.weights, hp, cache, window, t_enc, flash);
                ASSERT_NE(g.graph, nullptr);
                // The step graph attends to the whole window whatever has been filled, so the mask
                // must close the unused slots. Here slots 0 to 3 are open, the last being the
                // token's own, and 4 to 7 are closed.
                std::vector<float> mask(window, -INFINITY);
                for (int k = 0; k <= 3; ++k) mask[static_cast<size_t>(k)] = 0.0f;
                BuiltGraph run;
                ASSERT_TRUE(run.run(g.graph, {{g.token_id, {20}}, {g.pos_id, {3}}, {g.kv_idx, {3}}, {g.mask, mask}}));
                EXPECT_EQ(read_floats(g.argmax), ref.at("best").data);
            }
            // Releases the buffer before the next combination makes its cache with another type.
            kv_cache_reset(&cache);
        }
    }
}

// Two sequences of different encoder lengths stepped together: each step's arg-max is that of the
// reference decoder over the sequence's own frames.
TEST(CohereGraphs, BatchedStepsFollowTheReference) {
    CohereFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const CohereModel & m = l.m();
    const CohereHParams & hp = m.hparams;
    const int t_max = 5, d = hp.dec_hidden, window = 8, b = 2;
    // The second sequence is shorter than t_max, so its last two frames are padding.
    const int lengths[] = {5, 3};
    // The padding is filled with random values too, not zeros, so frames that leak past the cross
    // mask can disturb the result.
    const std::vector<float> enc = test::random_values(static_cast<size_t>(b * t_max * d), 11, 1.0f);
    const std::vector<std::vector<float>> tokens = {{2, 13, 9, 20}, {2, 14, 9, 15}};
    std::vector<std::vector<float>> want(b);
    for (int s = 0; s < b; ++s) {
        std::map<std::string, Array> in = decoder_inputs(f);
        // The reference gets only the sequence's real frames. For the second one these are frames
        // 5 to 7 of the joint buffer, and it never sees the two padding frames.
        in["enc"] = Array{{lengths[s], d},
                          std::vector<float>(enc.begin() + s * t_max * d, enc.begin() + (s * t_max + lengths[s]) * d)};
        in["tokens"] = Array{{4}, tokens[static_cast<size_t>(s)]};
        const auto ref = test::run_numpy(std::string(kRenameDecoder) +
                                             "hp = {'n_heads': 2, 'n_layers': 2, 'activation': 'relu'}\n"
                                             "z = ref.decoder(w, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                             "outputs['best'] = z.argmax(-1).astype(np.float32)\n",
                                         in, kDecoderRef);
        // Holds four arg-maxes, one per position, so that each step of the loop below has its own
        // expected token.
        want[static_cast<size_t>(s)] = ref.at("best").data;
    }
    CohereKvCache cache;
    ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, t_max, d, hp.dec_n_layers, b, GGML_TYPE_F16));
    {
        test::ContextPtr ctx = test::graph_context();
        // One run fills the cross-attention part for both sequences, padding included; hiding the
        // padding is left to the cross mask.
        const CohereCrossKvGraph g = build_cross_kv_graph_batched(ctx.get(), m.weights, hp, cache, t_max, b);
        ASSERT_NE(g.graph, nullptr);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.encoder_out, enc}}));
    }
    // The lengths do not change while decoding, so one mask serves all steps. For the second
    // sequence entries 5 to 7 are open and 8 and 9 stay closed.
    std::vector<float> cross_mask(static_cast<size_t>(b * t_max), -INFINITY);
    for (int s = 0; s < b; ++s)
        for (int t = 0; t < lengths[s]; ++t) cross_mask[static_cast<size_t>(s * t_max + t)] = 0.0f;
    // There is no prompt span here: the tokens go in one by one from an empty self-attention
    // cache. Each step relies on what the earlier ones stored, so the order matters.
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        test::ContextPtr ctx = test::graph_context();
        // The last argument asks for flash attention, without which this builder refuses.
        const CohereBatchedStepGraph g =
            build_step_graph_batched(ctx.get(), m.weights, hp, cache, window, t_max, b, true);
        ASSERT_NE(g.graph, nullptr);
        // Each sequence has its own row of 8 slots. At step p the slots 0 to p are open in both
        // rows, since the two advance together.
        std::vector<float> self_mask(static_cast<size_t>(b * window), -INFINITY);
        for (int s = 0; s < b; ++s)
            for (int k = 0; k <= p; ++k) self_mask[static_cast<size_t>(s * window + k)] = 0.0f;
        const float at = static_cast<float>(p);
        const size_t i = static_cast<size_t>(p);
        BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.token_ids, {tokens[0][i], tokens[1][i]}},
                                      {g.pos_ids, {at, at}},
                                      {g.kv_idx, {at, at}},
                                      {g.self_mask, self_mask},
                                      {g.cross_mask, cross_mask}}));
        EXPECT_EQ(read_floats(g.argmax), (std::vector<float>{want[0][i], want[1][i]}));
    }
    kv_cache_reset(&cache);
}

// Each refusal is checked twice, by the null graph and by its log line, so a builder that gives up
// for some other reason does not pass.
TEST(CohereGraphs, BuildersRefuseWhatTheyCannotBuild) {
    const Loaded l = load(CohereFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    // Capturing starts after the load, so the messages searched below come from the builders.
    test::LogCapture capture;
    // A copy, because the mel count is changed further down and the loaded model must stay as it
    // is.
    CohereHParams hp = l.m().hparams;
    const CohereWeights & w = l.m().weights;
    test::ContextPtr ctx = test::graph_context();
    CohereKvCache cache;
    ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 16, 4, hp.dec_hidden, hp.dec_n_layers, GGML_TYPE_F16));
    EXPECT_EQ(build_step_graph(ctx.get(), w, hp, cache, 17, 4, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    // The limit itself is allowed: a window of 16 fits a cache of 16, so only 17 is refused above.
    EXPECT_NE(build_step_graph(ctx.get(), w, hp, cache, 16, 4, true).graph, nullptr);
    // A span of zero tokens.
    EXPECT_EQ(build_decoder_graph_kv(ctx.get(), w, hp, cache, 0, 0, 4, true, true).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 cohere decoder_kv: invalid arg ("));
    // Zero encoder frames.
    EXPECT_EQ(build_cross_kv_graph(ctx.get(), w, hp, cache, 0).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 cohere cross_kv: invalid arg ("));
    EXPECT_EQ(build_step_graph_batched(ctx.get(), w, hp, cache, 8, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(capture.contains("3 cohere step(batched): requires flash path"));
    kv_cache_reset(&cache);
    // The reset clears the buffer pointer as well.
    EXPECT_EQ(cache.buffer, nullptr);
    // Only the hyper-parameters change while the weights stay those of the 128-mel model, so the
    // builder has to refuse from the parameters alone.
    hp.num_mels = 80;
    EXPECT_EQ(build_encoder_graph(ctx.get(), w, hp, 100, 0, true, nullptr).graph, nullptr);
    EXPECT_TRUE(capture.contains(
        "3 cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"));
}

TEST(CohereGraphs, EncoderFramesAndPrecisionCodes) {
    struct Case {
        int n, s, want;
    };
    // A zero frame count or factor gives 0. The others fit halving with rounding up until the
    // factor is reached: 9 goes to 5, 3, 2 and 40001 to 20001, 10001, 5001. The last case tells
    // this from a rounded-up division, which would give 4 for 10 / 3: two halvings take 10 to 5
    // and then 3.
    for (const Case c : {Case{0, 8, 0}, Case{5, 0, 0}, Case{7, 1, 7}, Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2},
                         Case{40001, 8, 5001}, Case{10, 3, 3}})
        EXPECT_EQ(encoder_frames(c.n, c.s), c.want) << c.n << " / " << c.s;
    // The codes for F32 and F16 are the numbers ggml gives those types. The default maps to
    // neither of them but to a code of its own.
    EXPECT_EQ(attention_precision(SORNAK_KV_F32), 0);
    EXPECT_EQ(attention_precision(SORNAK_KV_F16), 1);
    EXPECT_EQ(attention_precision(SORNAK_KV_DEFAULT), 43);
}

}  // namespace
}  // namespace sornak::cohere
