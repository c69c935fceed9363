// The whisper graphs against a numpy reference written from the formulas: the encoder (both
// convolutions, positions, blocks, final norm), the decoder without a cache, and the cached path
// (cross keys and values in a cache with rounded-up cross rows, a prompt pass, then one step of
// each kind), which must give the full decoder's logits; with either attention path and cache
// type. Then the builders' inputs, windows and refusals.
#include "arch/whisper/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/backend.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/whisper_load.h"

namespace sornak::whisper {
namespace {

using test::Array;
using test::WhisperFixture;

// Joined by literal concatenation, so the macro must expand to a string literal. The scripts below
// reach this module as `ref`.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/whisper_ref.py";

// The fixture's tensors under `prefix` in numpy order, under their file names.
std::map<std::string, Array> weight_arrays(const WhisperFixture & f, const std::string & prefix) {
    // Reference and graphs get the same weights: these come from the fixture that the model under
    // test was loaded from.
    std::map<std::string, Array> out;
    for (const test::FixtureTensor & t : f.tensors()) {
        // rfind with start position 0 can match at the beginning alone, which makes this a "starts
        // with" test.
        if (t.name.rfind(prefix, 0) != 0) continue;
        Array a;
        // ggml lists the fastest-varying dimension first and numpy lists it last. Reversing the
        // shape is enough, and the values need no transposing: ne {8, 33} becomes shape (33, 8)
        // over the same buffer.
        for (auto it = t.ne.rbegin(); it != t.ne.rend(); ++it) a.shape.push_back(*it);
        a.data = f.values(t.name);
        out[t.name] = std::move(a);
    }
    return out;
}

// The Python line that defines `hp`, put in front of each reference script. It ends in a newline
// so that the caller's first statement starts on a line of its own.
std::string hparams_py(const WhisperFixture & f) {
    return "hp = {'n_heads': " + std::to_string(f.n_heads) + ", 'enc_layers': " + std::to_string(f.enc_n_layers) +
           ", 'dec_layers': " + std::to_string(f.dec_n_layers) + "}\n";
}

// Row q of a causal mask over `window` positions of which query q sees the first past + q + 1.
std::vector<float> causal_mask(int window, int n, int past) {
    // Everything starts closed and the visible positions are then opened with 0. At -1e9 the
    // softmax weight underflows to zero. For example causal_mask(8, 1, 4) gives one row with
    // entries 0 to 4 open and 5 to 7 closed.
    std::vector<float> m(static_cast<size_t>(window * n), -1e9f);
    for (int q = 0; q < n; ++q)
        for (int k = 0; k <= past + q && k < window; ++k) m[static_cast<size_t>(q * window + k)] = 0.0f;
    return m;
}

// Mask over the cross rows of the cache, the same for each of the n queries: the first t_enc rows
// are open and the padding behind them is closed. With 256 rows and 6 encoder frames, entries 0 to
// 5 are 0 and 6 to 255 are -1e9. Needs t_enc <= rows, since the inner loop has no other bound.
std::vector<float> cross_mask(int rows, int n, int t_enc) {
    std::vector<float> m(static_cast<size_t>(rows * n), -1e9f);
    for (int q = 0; q < n; ++q)
        for (int k = 0; k < t_enc; ++k) m[static_cast<size_t>(q * rows + k)] = 0.0f;
    return m;
}

// Copies rows first to first + count - 1 of a row-major matrix that is `width` values wide. The
// range is not checked, so the caller must keep it inside `all`.
std::vector<float> rows_of(const std::vector<float> & all, int width, int first, int count) {
    return {all.begin() + first * width, all.begin() + (first + count) * width};
}

// Each test gets its own fixture and a model loaded from it. Reference scripts read the weights
// from `f` and graphs read them from `loaded`, so a test that changed `f` after SetUp would
// compare two different models.
class WhisperGraphs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loading happens here and not in a constructor because a failed ASSERT in SetUp makes
        // gtest skip the test body, which would otherwise use a model that did not load.
        loaded = test::load_whisper(f);
        ASSERT_EQ(loaded.status, SORNAK_STATUS_OK);
    }
    const WhisperModel & m() const { return loaded.m(); }

    WhisperFixture f;
    test::LoadedModel<WhisperModel> loaded;
};

TEST_F(WhisperGraphs, EncoderMatchesTheReference) {
    // 20 frames fill the position table; 12 take a view of its first 6 rows.
    for (const int frames : {20, 12}) {
        // The second convolution has stride 2, so 20 frames give 10 positions and 12 give 6.
        const int t_enc = frames / 2;
        const std::vector<float> mel = test::random_values(static_cast<size_t>(f.n_mels * frames), 5, 1.0f);
        std::map<std::string, Array> in = weight_arrays(f, "enc.");
        // Declared as frames by mel bins in numpy order; the same flat buffer is later uploaded to
        // the graph's mel input.
        in["mel"] = Array{{frames, f.n_mels}, mel};
        // The reference runs once per frame count and serves both attention paths, which must
        // agree with it and so with each other.
        const auto ref =
            test::run_numpy(hparams_py(f) + "outputs['enc'] = ref.encoder(inputs, hp, inputs['mel'])\n", in, kRef);
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(std::to_string(frames) + (flash ? " flash" : " explicit"));
            test::GraphRun run;
            const EncoderGraph g = build_encoder_graph(run.ctx(), m().weights, m().hparams, frames, flash);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(std::string(ggml_get_name(g.mel_in)), "enc.mel.in");
            EXPECT_EQ(std::string(ggml_get_name(g.conv2_out)), "enc.conv2.out");
            ASSERT_EQ(g.block_out.size(), 1u);
            EXPECT_EQ(std::string(ggml_get_name(g.block_out[0])), "enc.block.0.out");
            run.set(g.mel_in, mel);
            ASSERT_TRUE(run.compute_graph(g.graph));
            // ne[0] is the model width and ne[1] the position, so the flat buffer lines up with
            // the reference's (t_enc, d_model) array.
            ASSERT_EQ(g.output->ne[0], f.d_model);
            ASSERT_EQ(g.output->ne[1], t_enc);
            // The flash path is allowed ten times the deviation of the explicit one.
            const float tol = flash ? 2e-3f : 2e-4f;
            test::expect_close(run.read(g.output), ref.at("enc").data, tol, tol, "enc.final");
        }
    }
}

TEST_F(WhisperGraphs, DecoderMatchesTheReference) {
    const int t_enc = 6, d = f.d_model, vocab = test::WhisperIds::kVocab;
    const std::vector<float> enc = test::random_values(static_cast<size_t>(t_enc * d), 7, 1.0f);
    // Token ids travel as floats because the arrays passed to Python hold floats. Such small
    // integers are exact, and the script turns them back with astype(int).
    const std::vector<float> tokens = {21, 22, 25, 3};
    std::map<std::string, Array> in = weight_arrays(f, "dec.");
    in["enc"] = Array{{t_enc, d}, enc};
    in["tokens"] = Array{{4}, tokens};
    // One script gives three answers: raw logits, their log-softmax, and the decoder run on the
    // first token alone for the maskless case below.
    const auto ref = test::run_numpy(hparams_py(f) +
                                         "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                         "outputs['raw'] = z\n"
                                         "outputs['logp'] = ref.log_softmax(z)\n"
                                         "outputs['one'] = ref.decoder(inputs, hp, [21], inputs['enc'])\n",
                                     in, kRef);
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "explicit");
        const float tol = flash ? 2e-3f : 2e-4f;
        {
            test::GraphRun run;
            const DecoderGraph g = build_decoder_graph(run.ctx(), m().weights, m().hparams, 4, t_enc, flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.causal_mask, nullptr);
            // Without a cache the sequence starts at position 0, so the caller has no position
            // input to fill.
            EXPECT_EQ(g.pos_ids, nullptr);
            EXPECT_EQ(g.block_out.size(), 2u);
            run.set(g.token_ids, tokens);
            run.set(g.encoder_out, enc);
            // With no past, query 0 sees one position and query 3 sees all four.
            run.set(g.causal_mask, causal_mask(4, 4, 0));
            ASSERT_TRUE(run.compute_graph(g.graph));
            test::expect_close(run.read(g.logits_raw), ref.at("raw").data, tol, tol, "dec.logits_raw");
            test::expect_close(run.read(g.logits), ref.at("logp").data, tol, tol, "dec.logits");
        }
        {
            test::GraphRun run;
            const DecoderGraph g = build_decoder_graph(run.ctx(), m().weights, m().hparams, 1, t_enc, flash);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.causal_mask, nullptr);  // one token needs none
            run.set(g.token_ids, {21});
            run.set(g.encoder_out, enc);
            ASSERT_TRUE(run.compute_graph(g.graph));
            test::expect_close(run.read(g.logits_raw), ref.at("one").data, tol, tol, "one token");
            EXPECT_EQ(g.logits->ne[0], vocab);
        }
    }
}

// The cross writer, a three-token prompt, one cached single-token pass and one step graph give
// the full decoder's logits position by position.
TEST_F(WhisperGraphs, CachedPassAndStepsEqualTheFullDecoder) {
    const int t_enc = 6, d = f.d_model, vocab = test::WhisperIds::kVocab, n_ctx = 16;
    const std::vector<float> enc = test::random_values(static_cast<size_t>(t_enc * d), 9, 1.0f);
    // The first three tokens form the prompt, the fourth goes through the cached single-token
    // pass, and the last two through the step graph.
    const std::vector<float> tokens = {21, 22, 25, 3, 17, 9};
    std::map<std::string, Array> in = weight_arrays(f, "dec.");
    in["enc"] = Array{{t_enc, d}, enc};
    in["tokens"] = Array{{6}, tokens};
    // The reference decodes all six tokens at once. Row p of a causal decoder depends on tokens 0
    // to p alone, so each row can be held against the pass that feeds token p.
    const auto ref = test::run_numpy(hparams_py(f) +
                                         "z = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n"
                                         "outputs['raw'] = z\n"
                                         "outputs['logp'] = ref.log_softmax(z)\n",
                                     in, kRef);
    const std::vector<float> & raw = ref.at("raw").data;

    struct Case {
        bool flash;
        ggml_type cache;
        float tol;
    };
    // The tolerance follows the less exact part of each pairing: a half-float cache rounds the
    // stored keys and values to 11 significant bits, so both F16 cases get 3e-3 whichever
    // attention path runs.
    for (const Case c : {Case{false, GGML_TYPE_F32, 2e-4f}, Case{true, GGML_TYPE_F32, 2e-3f},
                         Case{false, GGML_TYPE_F16, 3e-3f}, Case{true, GGML_TYPE_F16, 3e-3f}}) {
        SCOPED_TRACE(std::string(c.flash ? "flash " : "explicit ") + ggml_type_name(c.cache));
        WhisperKvCache cache;
        ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), n_ctx, t_enc, d, f.dec_n_layers, c.cache));
        // Six encoder frames are rounded up to 256 cross rows. The other 250 hold no frame, which
        // is why the passes below need a cross mask.
        ASSERT_EQ(cache.cross_rows, 256);
        EncoderOutput enc_out;
        ASSERT_TRUE(enc_out_init(&enc_out, test::cpu_backend(), d, t_enc));
        ggml_backend_tensor_set(enc_out.tensor, enc.data(), 0, ggml_nbytes(enc_out.tensor));
        {
            test::GraphRun run;
            // This must run before any decoder pass: it writes the cross keys and values that
            // those passes read from the cache. The graph can go at the end of the block because
            // its results stay in the cache.
            const CrossKvGraph g =
                build_cross_kv_graph(run.ctx(), m().weights, m().hparams, cache, enc_out.tensor, t_enc);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(std::string(ggml_get_name(g.encoder_out)), "dec.encoder_out");
            ASSERT_TRUE(run.compute_graph(g.graph));
        }
        const int flags = c.flash ? kDecoderFlash : 0;
        {
            test::GraphRun run;
            // Three tokens with nothing in the cache yet. A pad of 1 leaves the window at exactly
            // three positions.
            const DecoderGraph g =
                build_decoder_graph_kv(run.ctx(), m().weights, m().hparams, cache, 3, 0, t_enc, 1, flags);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.cross_mask, nullptr);
            EXPECT_EQ(g.cross_mask->ne[0], 256);
            EXPECT_NE(g.embed_sum, nullptr);
            run.set(g.token_ids, {tokens[0], tokens[1], tokens[2]});
            // With a cache the caller states the positions, as the tokens may continue an earlier
            // pass.
            run.set(g.pos_ids, {0, 1, 2});
            run.set(g.causal_mask, causal_mask(3, 3, 0));
            run.set(g.cross_mask, cross_mask(256, 3, t_enc));
            ASSERT_TRUE(run.compute_graph(g.graph));
            test::expect_close(run.read(g.logits), rows_of(ref.at("logp").data, vocab, 0, 3), c.tol, c.tol, "prompt");
        }
        {
            test::GraphRun run;
            const DecoderGraph g = build_decoder_graph_kv(run.ctx(), m().weights, m().hparams, cache, 1, 3, t_enc, 1,
                                                          flags | kDecoderRawLogitsOnly);
            ASSERT_NE(g.graph, nullptr);
            // The window is 3 past positions plus the token itself, and the token may see all
            // four, so there is nothing to mask.
            EXPECT_EQ(g.causal_mask, nullptr);
            EXPECT_EQ(g.logits, nullptr);
            EXPECT_EQ(g.embed_sum, nullptr);  // kept for the first pass only
            run.set(g.token_ids, {tokens[3]});
            run.set(g.pos_ids, {3});
            run.set(g.cross_mask, cross_mask(256, 1, t_enc));
            ASSERT_TRUE(run.compute_graph(g.graph));
            // The token sits at position 3, so its single row of logits is compared with row 3 of
            // the full decode.
            test::expect_close(run.read(g.logits_raw), rows_of(raw, vocab, 3, 1), c.tol, c.tol, "cached pass");
        }
        {
            // One graph for two steps; the cross mask is uploaded once, as a decoding window does.
            test::GraphRun run;
            // Unlike the passes above, the step graph has a fixed window of 8 cache rows. The
            // mask, not the graph's shape, says how many are filled, so one graph can serve
            // successive positions.
            const StepGraph g = build_step_graph(run.ctx(), m().weights, m().hparams, cache, 8, t_enc, c.flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.cross_mask, nullptr);
            run.set(g.token_id, {tokens[4]});
            run.set(g.pos_id, {4});
            // The cache row that receives this token's self keys and values. It equals the
            // position here because the sequence fills the cache from row 0 without gaps.
            run.set(g.kv_idx, {4});
            run.set(g.mask, causal_mask(8, 1, 4));
            run.set(g.cross_mask, cross_mask(256, 1, t_enc));
            ASSERT_TRUE(run.compute_graph(g.graph));
            test::expect_close(run.read(g.logits_raw), rows_of(raw, vocab, 4, 1), c.tol, c.tol, "step");
            // The inputs are now written straight to the tensors, so the C++ types must match:
            // 32-bit token and position, 64-bit cache row, half-float mask.
            const int32_t token = static_cast<int32_t>(tokens[5]), pos = 5;
            const int64_t row = 5;
            std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
            // Position 5 sees itself and the five before it; rows 6 and 7 of the window stay
            // closed.
            for (int k = 0; k <= 5; ++k) mask[static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
            // Computed again without a rebuild. The cross mask uploaded for the first step still
            // has to be in place, or the padding rows would take part in the attention.
            ASSERT_EQ(ggml_backend_graph_compute(test::cpu_backend(), g.graph), GGML_STATUS_SUCCESS);
            test::expect_close(run.read(g.logits_raw), rows_of(raw, vocab, 5, 1), c.tol, c.tol, "second step");
        }
        // Layer 1's self keys of position 5 sit at (1 × n_ctx + 5) × d; nothing was written after.
        const std::vector<float> keys = test::GraphRun().read(cache.k_self);
        // With n_ctx 16 this is row 21 counted over both layers. The zero in row 22 shows that a
        // step writes its own row and not the whole window of 8.
        EXPECT_NE(keys[static_cast<size_t>((n_ctx + 5) * d)], 0.0f);
        EXPECT_EQ(keys[static_cast<size_t>((n_ctx + 6) * d)], 0.0f);
        enc_out_free(&enc_out);
        kv_cache_free(&cache);
    }
}

// Two sequences of different encoder lengths stepped together: each row of logits is the
// reference decoder's over the sequence's own frames.
TEST_F(WhisperGraphs, BatchedStepsFollowTheReference) {
    const int t_max = 5, d = f.d_model, vocab = test::WhisperIds::kVocab, window = 8, b = 2;
    const int lengths[] = {5, 3};
    // Both sequences have room for t_max frames. The two frames past the shorter one's end hold
    // random values and not zeros, so a mask that let them through would change its logits.
    const std::vector<float> enc = test::random_values(static_cast<size_t>(b * t_max * d), 11, 1.0f);
    const std::vector<std::vector<float>> tokens = {{21, 22, 25, 3}, {21, 23, 24, 30}};
    std::vector<std::vector<float>> want(b);
    for (int s = 0; s < b; ++s) {
        std::map<std::string, Array> in = weight_arrays(f, "dec.");
        // Cuts out the sequence's own frames: for s = 1 that is values 5d up to 8d, three frames.
        // The reference therefore needs neither padding nor a cross mask.
        in["enc"] = Array{{lengths[s], d},
                          std::vector<float>(enc.begin() + s * t_max * d, enc.begin() + (s * t_max + lengths[s]) * d)};
        in["tokens"] = Array{{4}, tokens[static_cast<size_t>(s)]};
        const auto ref = test::run_numpy(
            hparams_py(f) + "outputs['raw'] = ref.decoder(inputs, hp, inputs['tokens'].astype(int), inputs['enc'])\n",
            in, kRef);
        want[static_cast<size_t>(s)] = ref.at("raw").data;
    }
    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, t_max, d, f.dec_n_layers, b, GGML_TYPE_F16));
    {
        test::GraphRun run;
        // Writes cross keys and values for all t_max frames of both sequences, including those
        // past the shorter one's end; hiding these is left to the cross mask.
        const CrossKvGraph g = build_cross_kv_graph_batched(run.ctx(), m().weights, m().hparams, cache, t_max, b);
        ASSERT_NE(g.graph, nullptr);
        run.set(g.encoder_out, enc);
        ASSERT_TRUE(run.compute_graph(g.graph));
    }
    // One row per sequence: the first has all five frames open, the second has three open and two
    // closed. It does not depend on the step, so it is built once.
    std::vector<float> cross(static_cast<size_t>(b * t_max), -INFINITY);
    for (int s = 0; s < b; ++s)
        for (int t = 0; t < lengths[s]; ++t) cross[static_cast<size_t>(s * t_max + t)] = 0.0f;
    // There is no prompt pass: all four tokens are fed one position at a time. The graph is new at
    // each step, and the cache alone carries the earlier positions over.
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        test::GraphRun run;
        const BatchedStepGraph g =
            build_step_graph_batched(run.ctx(), m().weights, m().hparams, cache, window, t_max, b, true);
        ASSERT_NE(g.graph, nullptr);
        // Both sequences are at the same position, so their rows are alike: at p = 2 entries 0 to
        // 2 are open and 3 to 7 closed.
        std::vector<float> self(static_cast<size_t>(b * window), -INFINITY);
        for (int s = 0; s < b; ++s)
            for (int k = 0; k <= p; ++k) self[static_cast<size_t>(s * window + k)] = 0.0f;
        const float at = static_cast<float>(p);
        run.set(g.token_ids, {tokens[0][static_cast<size_t>(p)], tokens[1][static_cast<size_t>(p)]});
        run.set(g.pos_ids, {at, at});
        // Both sequences write the same row number, each in its own part of the cache.
        run.set(g.kv_idx, {at, at});
        run.set(g.self_mask, self);
        run.set(g.cross_mask, cross);
        ASSERT_TRUE(run.compute_graph(g.graph));
        // One row of logits per sequence. Row s is compared with row p of that sequence's own
        // reference.
        const std::vector<float> got = run.read(g.logits_raw);
        for (int s = 0; s < b; ++s)
            test::expect_close(rows_of(got, vocab, s, 1), rows_of(want[static_cast<size_t>(s)], vocab, p, 1), 3e-3f,
                               3e-3f, "sequence " + std::to_string(s));
    }
    EXPECT_EQ(std::string(ggml_get_name(cache.k_cross)), "kv_cross_k_b");
    kv_cache_free(&cache);
}

TEST_F(WhisperGraphs, WindowsMasksAndRefusals) {
    // The capture lives for the whole test, so each expected message has text of its own that an
    // earlier refusal cannot have logged.
    test::LogCapture log;
    const WhisperWeights & w = m().weights;
    const WhisperHparams & hp = m().hparams;
    {
        test::GraphRun run;
        EXPECT_EQ(build_encoder_graph(run.ctx(), w, hp, 21, true).graph, nullptr);
        EXPECT_TRUE(log.contains(
            "3 whisper encoder: n_mel_frames=21 must be even (stride-2 conv2 would produce fractional T_enc)"));
        // 22 frames pass the even check and fail the next one: 22 / 2 = 11 positions against a
        // table of 10.
        EXPECT_EQ(build_encoder_graph(run.ctx(), w, hp, 22, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper encoder: T_enc=11 exceeds max_source_positions=10"));
        // Zero is even and fits the table, so it needs a check of its own.
        EXPECT_EQ(build_encoder_graph(run.ctx(), w, hp, 0, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper encoder: invalid arg ("));
        EXPECT_EQ(build_decoder_graph(run.ctx(), w, hp, 17, 4, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper decoder: seq_len=17 exceeds max_target_positions=16"));
        EXPECT_EQ(build_decoder_graph(run.ctx(), w, hp, 2, 0, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper decoder: invalid arg ("));
    }
    WhisperKvCache cache;
    // Room for 64 positions, more than the model's 16 target positions. That is enough here
    // because the graphs on this cache are built and inspected but not computed.
    ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 64, 4, f.d_model, f.dec_n_layers, GGML_TYPE_F16));
    // The window is n_past + n_tokens rounded up to a multiple of `pad`: 40 + 1 = 41 becomes 64
    // with a pad of 32. When a mask is expected, it has one row per token.
    struct Window {
        int n_tokens, n_past, pad, window;
        int64_t mask_rows;  // 0: no causal mask
    };
    // One token without padding needs no mask; padding widens the window and masks the rest.
    for (const Window c : {Window{1, 3, 1, 4, 0}, Window{5, 0, 1, 5, 5}, Window{5, 0, 32, 32, 5},
                           Window{1, 40, 32, 64, 1}, Window{1, 63, 32, 64, 0}}) {
        SCOPED_TRACE(std::to_string(c.n_tokens) + " at " + std::to_string(c.n_past) + " pad " + std::to_string(c.pad));
        test::GraphRun run;
        const DecoderGraph g = build_decoder_graph_kv(run.ctx(), w, hp, cache, c.n_tokens, c.n_past, 4, c.pad, 0);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.window, c.window);
        // A single token needs no mask once the window is full: at 63 with a pad of 32, 63 + 1 is
        // already 64. At 40 the same token leaves 23 unused rows to hide.
        if (c.mask_rows == 0) {
            EXPECT_EQ(g.causal_mask, nullptr);
        } else {
            ASSERT_NE(g.causal_mask, nullptr);
            EXPECT_EQ(g.causal_mask->ne[0], c.window);
            EXPECT_EQ(g.causal_mask->ne[1], c.mask_rows);
        }
    }
    {
        test::GraphRun run;
        // The limit is inclusive: 60 + 4 fills the 64 positions exactly, and one token more is
        // refused.
        EXPECT_NE(build_decoder_graph_kv(run.ctx(), w, hp, cache, 4, 60, 4, 1, 0).graph, nullptr);
        EXPECT_EQ(build_decoder_graph_kv(run.ctx(), w, hp, cache, 5, 60, 4, 1, 0).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper decoder_kv: n_kv=65 exceeds n_ctx=64"));
        EXPECT_EQ(build_step_graph(run.ctx(), w, hp, cache, 65, 4, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
        // More encoder frames than the cache holds cross rows for would read past it.
        EXPECT_EQ(build_step_graph(run.ctx(), w, hp, cache, 8, 257, true).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper step: invalid arg (max_n_kv=8, T_enc=257)"));
        // Every cross row real: no cross mask.
        const StepGraph full = build_step_graph(run.ctx(), w, hp, cache, 8, 256, true);
        ASSERT_NE(full.graph, nullptr);
        EXPECT_EQ(full.cross_mask, nullptr);
        EXPECT_EQ(full.mask->type, GGML_TYPE_F16);
        EXPECT_EQ(build_cross_kv_graph(run.ctx(), w, hp, cache, nullptr, 4).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper cross_kv: invalid arg ("));
        // The last argument asks for the explicit attention path, which the batched step does not
        // offer.
        EXPECT_EQ(build_step_graph_batched(run.ctx(), w, hp, cache, 8, 4, 2, false).graph, nullptr);
        EXPECT_TRUE(log.contains("3 whisper step(batched): requires flash path"));
    }
    kv_cache_free(&cache);
}

}  // namespace
}  // namespace sornak::whisper
