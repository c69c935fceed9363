// voxtral_realtime's graphs against each other and against numpy: the delay's scales from the
// formula, the convolution embedder fed chunk by chunk with its carried caches equal to the
// whole-clip embedder, the encoder layers over chunks with the rolling key/value cache equal to
// the whole-clip encoder under its window, and a verify pass equal to the steps it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/model.h"
#include "support/built_graph.h"
#include "support/loaded_model.h"
#include "support/numpy_ref.h"
#include "support/voxtral_realtime_fixture.h"

namespace sornak::voxtral_realtime {
namespace {

using test::Array;
using test::BuiltGraph;
using test::graph_context;
using test::read_floats;
using test::VoxtralRealtimeFixture;

using Loaded = test::FixtureSession<Model, Session>;

// Builds small graphs over a fixture model, feeds them known inputs, and checks that two routes to
// one result give the same numbers. Apart from the delay scales, which are held against a numpy
// script, the reference is another graph: the whole clip for the chunked runs, single steps for
// the verify pass. A test makes a ggml context, builds a graph in it, runs it with floats for its
// inputs and reads the outputs back. State crosses from graph to graph in two ways: the test
// carries the convolution caches by hand, while keys and values stay in a KvCache that the graphs
// share. The decoder graphs take the session's delay scales, so those are computed before the
// first of them is built.
Loaded open(const VoxtralRealtimeFixture & f = {}) { return test::open_fixture<Model, Session>(f, "vr.gguf"); }

// The fixed seed repeats the sequence on every run, so a mismatch can be reproduced. Both routes
// of a comparison read the same vector, so the exact values matter less than their spread over
// -scale to scale.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// The mask builder yields half floats, while the test graphs are fed plain floats. Widening loses
// nothing: zero and minus infinity both come through exactly.
std::vector<float> as_floats(const std::vector<ggml_fp16_t> & mask) {
    std::vector<float> v(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) v[i] = ggml_fp16_to_fp32(mask[i]);
    return v;
}

// Positions and cache indices are handed to the graphs as floats, which hold whole numbers of this
// size exactly. ramp(5, 5) gives 5, 6, 7, 8, 9.
std::vector<float> ramp(int64_t from, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(from + i);
    return v;
}

// Delay 0 is a real case, not an unset one: every cosine is 1 and every sine is 0, so the time
// vector is ones followed by zeros. The expected rows already carry the FFN norm weight, so the
// stored scales are (1 + ada) * norm, one row for each decoder layer.
TEST(VoxtralRealtimeGraphs, AdaScalesFollowTheFormula) {
    const VoxtralRealtimeFixture f;
    const Loaded l = open(f);
    ASSERT_TRUE(l.session);
    Session & s = l.s();
    const std::map<std::string, Array> arrays = test::fixture_arrays(f, "dec.");
    for (int32_t delay : {0, 7, 30}) {
        SCOPED_TRACE(delay);
        ASSERT_EQ(compute_ada_scales(s, l.m(), delay), SORNAK_STATUS_OK);
        ASSERT_NE(s.ada_scales, nullptr);
        // The session records which delay its scales belong to; the reuse checks at the end of
        // this test rest on that.
        EXPECT_EQ(s.ada_delay, delay);
        std::map<std::string, Array> in = arrays;
        in["delay"] = {{1}, {static_cast<float>(delay)}};
        in["layers"] = {{1}, {static_cast<float>(f.lm.n_layers)}};
        const auto out = test::run_numpy(R"(
import math
import numpy as np
D = float(inputs["delay"][0])
f = inputs["dec.time_embed.inv_freq"].astype(np.float64)
t = np.concatenate([np.cos(D * f), np.sin(D * f)])
gelu = np.vectorize(lambda x: 0.5 * x * (1.0 + math.erf(x / math.sqrt(2.0))))
rows = []
for j in range(int(inputs["layers"][0])):
    w1 = inputs["dec.blocks.%d.ada.linear_1.weight" % j].astype(np.float64)
    w2 = inputs["dec.blocks.%d.ada.linear_2.weight" % j].astype(np.float64)
    norm = inputs["dec.blocks.%d.norm_ffn.weight" % j].astype(np.float64)
    rows.append((1.0 + w2 @ gelu(w1 @ t)) * norm)
outputs["scales"] = np.stack(rows).astype(np.float32)
)",
                                         in);
        test::expect_close(read_floats(s.ada_scales), out.at("scales").data, 1e-4f, 1e-4f, "ada.scale_all");
    }
    // The same delay keeps the scales; another one replaces them.
    ggml_tensor * kept = s.ada_scales;
    // The loop ended on 30, so this call asks for the delay already held. Comparing the pointer
    // rather than the values shows that no new tensor took its place.
    ASSERT_EQ(compute_ada_scales(s, l.m(), 30), SORNAK_STATUS_OK);
    EXPECT_EQ(s.ada_scales, kept);
    ASSERT_EQ(compute_ada_scales(s, l.m(), 5), SORNAK_STATUS_OK);
    EXPECT_EQ(s.ada_delay, 5);
}

// Mel frames [M, F] (frame-major) of a random clip.
std::vector<float> random_mel(const Hparams & hp, int32_t frames) {
    return random_values(static_cast<size_t>(hp.num_mel_bins) * frames, 11);
}

// The embedder halves the frame rate, so 40 mel frames must come out as 20 rows of width d,
// however the input is cut up.
TEST(VoxtralRealtimeGraphs, ChunkedEmbedderEqualsTheWholeClip) {
    const Loaded l = open();
    ASSERT_TRUE(l.model);
    const Model & m = l.m();
    const Hparams & hp = m.hparams;
    const int32_t frames = 40, d = hp.enc_d_model, mels = hp.num_mel_bins;
    const std::vector<float> mel = random_mel(hp, frames);
    auto ctx = graph_context(size_t{32} << 20);
    const EncoderGraph whole = build_encoder_graph(ctx.get(), m.weights, hp, frames, true);
    ASSERT_TRUE(whole.graph);
    // This has to be set before the graph is run: without the output flag ggml may reuse the
    // tensor's memory for later nodes, and the values read back would be something else.
    ggml_set_output(whole.embedder_out);  // a dump tap, kept only while dumping
    BuiltGraph run;
    ASSERT_TRUE(run.run(whole.graph, {{whole.mel_in, mel},
                                      {whole.positions, ramp(0, whole.t_enc)},
                                      {whole.mask, as_floats(encoder_mask(whole.t_enc, hp.enc_sliding_window))}}));
    const std::vector<float> want = read_floats(whole.embedder_out);
    ASSERT_EQ(want.size(), static_cast<size_t>(d) * 20);

    // The carried caches are two mel frames for the first convolution and one row of width d for
    // the second. They start as zeros because nothing comes before frame 0, and that matches the
    // whole clip only if it is padded on the left with zeros too.
    std::vector<float> got, conv0(static_cast<size_t>(2 * mels), 0.0f), conv1(static_cast<size_t>(d), 0.0f);
    int32_t at = 0;
    // The sizes add up to 40 and are all even. The first is the shortest the test can use, since
    // two frames exactly refill the first cache; the chunks add 1, 4, 2, 8 and 5 rows, 20 in all.
    for (int32_t n : {2, 8, 4, 16, 10}) {
        auto cctx = graph_context(size_t{8} << 20);
        const EmbedderChunkGraph g = build_embedder_chunk_graph(cctx.get(), m.weights, hp, n);
        ASSERT_TRUE(g.graph);
        const std::vector<float> chunk(mel.begin() + static_cast<ptrdiff_t>(at) * mels,
                                       mel.begin() + static_cast<ptrdiff_t>(at + n) * mels);
        BuiltGraph r;
        ASSERT_TRUE(r.run(g.graph, {{g.mel_in, chunk}, {g.conv0_cache, conv0}, {g.conv1_cache, conv1}}));
        const std::vector<float> out = read_floats(g.out);
        got.insert(got.end(), out.begin(), out.end());
        // The next chunk needs the last two raw mel frames of this one: after frames 2 to 9 the
        // cache holds 8 and 9. This reads backwards from the chunk's end, so a chunk must have at
        // least two frames.
        conv0.assign(chunk.end() - 2 * mels, chunk.end());
        // The second convolution's history is an inner activation, not part of the input, so it
        // has to come from the graph itself, while its results can still be read.
        conv1 = read_floats(g.conv1_next);
        at += n;
    }
    test::expect_close(got, want, 1e-4f, 1e-4f, "embedder chunks");
    // An empty chunk and an odd one are refused by returning no graph; three frames would leave
    // half an output row over.
    for (int32_t bad : {0, 3}) {
        auto cctx = graph_context();
        EXPECT_FALSE(build_embedder_chunk_graph(cctx.get(), m.weights, hp, bad).graph) << bad;
    }
}

// The 130 mel frames become 65 encoder frames, and four of those make one token, so 16 tokens use
// 64 and the last frame is left over. The chunks therefore stop at 64 and must still match all the
// tokens of the whole clip.
TEST(VoxtralRealtimeGraphs, EncoderChunksEqualTheWholeClipEncoder) {
    const Loaded l = open();
    ASSERT_TRUE(l.model);
    const Model & m = l.m();
    const Hparams & hp = m.hparams;
    const int32_t frames = 130, d = hp.enc_d_model, h = hp.hidden_size, window = hp.enc_sliding_window;
    const std::vector<float> mel = random_mel(hp, frames);
    auto ctx = graph_context(size_t{64} << 20);
    const EncoderGraph whole = build_encoder_graph(ctx.get(), m.weights, hp, frames, true);
    ASSERT_TRUE(whole.graph);
    ASSERT_EQ(whole.t_enc, 65);
    ASSERT_EQ(whole.n_tokens, 16);
    ggml_set_output(whole.embedder_out);
    BuiltGraph run;
    ASSERT_TRUE(run.run(whole.graph, {{whole.mel_in, mel},
                                      {whole.positions, ramp(0, whole.t_enc)},
                                      {whole.mask, as_floats(encoder_mask(whole.t_enc, window))}}));
    const std::vector<float> embedded = read_floats(whole.embedder_out), want = read_floats(whole.proj_out);

    KvCache cache;
    // Room for 80 positions: more than the 64 the chunks fill, yet small enough for the overflow
    // refusal below to be reached.
    ASSERT_TRUE(
        causal_lm::kv_init(&cache, m.backends.primary, 80, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers, 0));
    std::vector<float> got;
    int32_t done = 0;
    // Every size is a multiple of four, so no token straddles two chunks; the sum is 64.
    for (int32_t n : {8, 4, 24, 12, 16}) {
        SCOPED_TRACE(done);
        // The view begins at the oldest position the chunk's first frame may still see and ends
        // with the chunk itself. If the window were 10, done = 36 and n = 12 would give read_start
        // 27 and read_len 21.
        const int32_t read_start = std::max(0, done - window + 1), read_len = done + n - read_start;
        std::vector<float> mask(static_cast<size_t>(n) * read_len);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < read_len; ++j) {
                // Both are absolute positions. All rows share one view, so later rows must close
                // its oldest columns themselves: with a window of 10, frame 40 sees 31 to 40 and
                // nothing after itself.
                const int32_t a = done + i, b = read_start + j;
                mask[static_cast<size_t>(i) * read_len + j] = b <= a && a - b < window ? 0.0f : -INFINITY;
            }
        auto cctx = graph_context(size_t{64} << 20);
        // Both variants run at the same position, so the second goes over the same stretch of the
        // cache. The first has to build and run, but its output is not read; collecting both would
        // double the rows.
        for (bool flash : {false, true}) {
            const EncoderChunkGraph g =
                build_encoder_chunk_graph(cctx.get(), m.weights, hp, cache, n, done, read_start, read_len, flash);
            ASSERT_TRUE(g.graph);
            const std::vector<float> in(embedded.begin() + static_cast<ptrdiff_t>(done) * d,
                                        embedded.begin() + static_cast<ptrdiff_t>(done + n) * d);
            BuiltGraph r;
            ASSERT_TRUE(r.run(g.graph, {{g.embed_in, in}, {g.positions, ramp(done, n)}, {g.mask, mask}}));
            if (flash) {
                const std::vector<float> out = read_floats(g.proj_out);
                got.insert(got.end(), out.begin(), out.end());
            }
        }
        // Moves on only after both variants have run; advancing between them would give the second
        // the wrong frames and positions.
        done += n;
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(h) * 16);
    test::expect_close(got, want, 2e-4f, 2e-3f, "encoder chunks");
    // The refusals name all five numbers.
    auto cctx = graph_context();
    // Six frames are not a whole number of four-frame tokens.
    EXPECT_FALSE(build_encoder_chunk_graph(cctx.get(), m.weights, hp, cache, 6, 0, 0, 6, true).graph);
    // Positions 76 to 83 would run past the 80 the cache holds.
    EXPECT_FALSE(build_encoder_chunk_graph(cctx.get(), m.weights, hp, cache, 8, 76, 60, 24, true).graph);
    causal_lm::kv_free(&cache);
    // These are the first chunk's sizes, which built before, so the freed cache is what makes the
    // difference.
    EXPECT_FALSE(build_encoder_chunk_graph(cctx.get(), m.weights, hp, cache, 8, 0, 0, 8, true).graph);
}

// Five fed tokens follow a prompt of five, so positions 0 to 9 of a 16-cell cache are used.
// Feeding the five one by one or in a single verify pass must give the same logits and the same
// best token at each position.
TEST(VoxtralRealtimeGraphs, VerifyRowsEqualSuccessiveSteps) {
    const Loaded l = open();
    ASSERT_TRUE(l.session);
    const Model & m = l.m();
    const Hparams & hp = m.hparams;
    Session & s = l.s();
    ASSERT_EQ(compute_ada_scales(s, m, 30), SORNAK_STATUS_OK);
    const int32_t p = 5, k = 4, n_kv = 16, h = hp.hidden_size, v = hp.vocab_size;
    const std::vector<float> prompt = {1, 40, 41, 42, 43}, fed = {50, 60, 70, 80, 90};
    // One audio row for each position: rows 0 to 4 go with the prompt, 5 to 9 with the fed tokens.
    const std::vector<float> audio = random_values(static_cast<size_t>(h) * (p + k + 1), 5, 0.5f);
    KvCache cache;
    ASSERT_TRUE(causal_lm::kv_init(&cache, m.backends.primary, n_kv, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, 0));
    std::vector<float> causal(static_cast<size_t>(p) * p);
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j < p; ++j) causal[static_cast<size_t>(i) * p + j] = j <= i ? 0.0f : -INFINITY;
    // Writes the prompt's part of the cache, and is called before each of the two routes so that
    // both start from the same prompt. The lambda returns nothing because a failing ASSERT_TRUE
    // does a bare return.
    const auto prefill = [&] {
        auto ctx = graph_context(size_t{32} << 20);
        const PrefillGraph g =
            build_prefill_graph(ctx.get(), m.weights, hp, cache, s.ada_scales, p, kPrefillFlash, false);
        ASSERT_TRUE(g.graph);
        BuiltGraph r;
        ASSERT_TRUE(r.run(g.graph, {{g.input_ids, prompt},
                                    {g.audio, std::vector<float>(audio.begin(), audio.begin() + p * h)},
                                    {g.positions, ramp(0, p)},
                                    {g.mask, causal}}));
    };
    // One mask row over all 16 cells, with the bound included so that a token sees itself:
    // open_mask(5) opens cells 0 to 5 and closes 6 to 15. The closed cells may hold entries from
    // an earlier pass, which must not leak in.
    const auto open_mask = [&](int32_t upto) {
        std::vector<float> mask(static_cast<size_t>(n_kv), -INFINITY);
        for (int32_t c = 0; c <= upto; ++c) mask[static_cast<size_t>(c)] = 0.0f;
        return mask;
    };
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        prefill();
        std::vector<float> step_logits;
        std::vector<int32_t> step_argmax;
        for (int32_t i = 0; i <= k; ++i) {
            // Each step gets a context of its own, so the shared cache is the sole link from one
            // step to the next.
            auto ctx = graph_context(size_t{32} << 20);
            const StepGraph g = build_step_graph(ctx.get(), m.weights, hp, cache, s.ada_scales, n_kv, flash);
            ASSERT_TRUE(g.graph);
            BuiltGraph r;
            const auto row = audio.begin() + static_cast<ptrdiff_t>(p + i) * h;
            ASSERT_TRUE(r.run(g.graph, {{g.input_id, {fed[static_cast<size_t>(i)]}},
                                        {g.audio, std::vector<float>(row, row + h)},
                                        {g.position, {static_cast<float>(p + i)}},
                                        {g.kv_idx, {static_cast<float>(p + i)}},
                                        {g.mask, open_mask(p + i)}}));
            const std::vector<float> lg = read_floats(g.logits);
            step_logits.insert(step_logits.end(), lg.begin(), lg.end());
            step_argmax.push_back(static_cast<int32_t>(read_floats(g.argmax)[0]));
        }
        prefill();
        auto ctx = graph_context(size_t{32} << 20);
        const VerifyGraph g = build_verify_graph(ctx.get(), m.weights, hp, cache, s.ada_scales, k + 1, n_kv, flash);
        ASSERT_TRUE(g.graph);
        std::vector<float> mask;
        // Stacks the very rows the steps used, 5 by 16. Without them row 0 could attend to the
        // later tokens fed in the same pass, and its logits would no longer be those of a single
        // step.
        for (int32_t i = 0; i <= k; ++i) {
            const std::vector<float> r = open_mask(p + i);
            mask.insert(mask.end(), r.begin(), r.end());
        }
        BuiltGraph r;
        ASSERT_TRUE(r.run(g.graph, {{g.input_ids, fed},
                                    {g.audio, std::vector<float>(audio.begin() + p * h, audio.end())},
                                    {g.positions, ramp(p, k + 1)},
                                    {g.kv_idx, ramp(p, k + 1)},
                                    {g.mask, mask}}));
        test::expect_close(read_floats(g.logits), step_logits, 1e-4f, 1e-4f, "verify logits");
        const std::vector<float> am = read_floats(g.argmax);
        for (int32_t i = 0; i <= k; ++i)
            EXPECT_EQ(static_cast<int32_t>(am[static_cast<size_t>(i)]), step_argmax[static_cast<size_t>(i)]);
        EXPECT_EQ(step_logits.size(), static_cast<size_t>(v) * (k + 1));
    }
    causal_lm::kv_free(&cache);
}

}  // namespace
}  // namespace sornak::voxtral_realtime
