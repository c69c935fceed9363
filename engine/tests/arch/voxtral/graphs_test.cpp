// The seven voxtral graphs against a numpy reference written from the formulas: the encoder and
// projector over one window (flash and plain attention) and over a batch of windows, the prompt
// graph with the audio rows spliced in, the same prompt in chunks (with an all-audio and an
// all-text chunk), the step after it, and the batched prompt and step; then each builder's
// refusals with their messages.
#include "arch/voxtral/graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "decode/lm_prompt_inputs.h"
#include "support/backend.h"
#include "support/built_graph.h"
#include "support/gguf_writer.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/voxtral_fixture.h"

namespace sornak::voxtral {
namespace {

using test::Array;
using test::VoxtralFixture;

// The snippets given to run_numpy reach this script as `ref`: encode and project for the audio
// side, lm.decode_prompt, lm.decode_token and logits for the decoder.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/voxtral_ref.py";
using Loaded = test::LoadedModel<VoxtralModel>;

Loaded load(const VoxtralFixture & f) { return test::load_fixture<VoxtralModel>(f, "voxtral.gguf"); }

// Graph inputs are handed over as floats, even positions and cache rows, hence the cast. iota(7,
// 8) gives 8 … 14, the rows of a chunk that runs from row 8 to the end of the 15-row prompt.
std::vector<float> iota(int n, int from = 0) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(from + i));
    return v;
}

// Row r of `width` columns open on columns 0 … open[r].
std::vector<float> mask_rows(int width, const std::vector<int> & open) {
    // The mask is added to the attention scores before the softmax: 0 leaves a key in, −∞ takes it
    // out. An entry of `open` is an inclusive last column, so {15} over 64 columns opens 16 of
    // them, and the rows come out in the order of `open`.
    std::vector<float> m;
    for (int last : open)
        for (int c = 0; c < width; ++c) m.push_back(c <= last ? 0.0f : -INFINITY);
    return m;
}

// Rows first … first + n − 1 of a causal prompt mask over `width` keys.
std::vector<float> causal_rows(int width, int first, int n) {
    // Row r here is prompt row first + r and may look back at the prompt up to itself.
    // causal_rows(15, 8, 7) opens up to columns 8, 9 … 14, so the width must be at least first + n
    // for the last row to see its own key.
    std::vector<int> open;
    for (int r = 0; r < n; ++r) open.push_back(first + r);
    return mask_rows(width, open);
}

// Frees the cache when the scope ends, also when an ASSERT returns early. Tests declare it before
// the graph context, so the context goes first. The refusal test leaves one owner uninitialised,
// so kv_free has to accept a default KvCache.
struct KvCacheOwner {
    KvCache c;
    ~KvCacheOwner() { causal_lm::kv_free(&c); }
};

// encode and project look up their weights in the same `inputs` dictionary that carries the mel,
// so the arrays of both prefixes go into one map. They come from the fixture that also writes the
// model file, which keeps reference and graph on the same weights.
std::map<std::string, Array> encoder_arrays(const VoxtralFixture & f) {
    std::map<std::string, Array> a = test::fixture_arrays(f, "enc.");
    for (auto & [name, array] : test::fixture_arrays(f, "proj.")) a[name] = array;
    return a;
}

std::map<std::string, Array> decoder_arrays(const VoxtralFixture & f) {
    return f.decoder().reference_arrays([&](const std::string & name) { return f.values(name); });
}

// Mel features of `windows` windows, frame-major as the encoder input takes them.
std::vector<float> mel_windows(int windows, uint64_t seed) {
    // 1600 values per window, 100 frames of 16 mel bins with the bins of one frame adjacent; three
    // windows take 4800, window after window.
    return test::random_values(static_cast<size_t>(windows * 100 * 16), seed, 1.0f);
}

struct EncoderCase {
    const char * what;
    bool flash;
};

// One reference run serves both attention variants, since the kernel must not change the numbers.
// encode gets the mel with bins first, hence the transpose. Encoder and projector outputs are
// compared separately, so a projector fault shows up without an encoder failure beside it.
TEST(VoxtralGraphs, EncoderAndProjectorMatchTheReference) {
    const VoxtralFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> mel = mel_windows(1, 5);
    std::map<std::string, Array> in = encoder_arrays(f);
    in["mel"] = {{100, 16}, mel};
    const auto want = test::run_numpy(
        "x = ref.encode(inputs['mel'].T, inputs, 2, 2)\n"
        "outputs['enc'] = x\n"
        "outputs['proj'] = ref.project(x, inputs, 5)\n",
        in, kRef);
    for (const EncoderCase c : {EncoderCase{"plain", false}, EncoderCase{"flash", true}}) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        const EncoderGraph g = build_encoder_graph(ctx.get(), l.m().weights, l.m().hparams, 100, c.flash);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.result, g.proj_out);
        EXPECT_STREQ(ggml_get_name(g.mel_in), "enc.mel.in");
        EXPECT_STREQ(ggml_get_name(g.proj_out), "proj.out");
        EXPECT_STREQ(ggml_get_name(g.enc_out), "enc.out");
        ASSERT_EQ(g.layer_outs.size(), 2u);
        EXPECT_STREQ(ggml_get_name(g.layer_outs[1]), "enc.block.1.out");
        // 100 mel frames become 50 encoder frames, and joining 5 at a time leaves 10 rows of the
        // decoder's width, 32.
        EXPECT_EQ(g.proj_out->ne[0], 32);
        EXPECT_EQ(g.proj_out->ne[1], 10);
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}}));
        test::expect_close(test::read_floats(g.enc_out), want.at("enc").data, 1e-3f, 1e-3f, "encoder");
        test::expect_close(test::read_floats(g.proj_out), want.at("proj").data, 1e-3f, 1e-3f, "projector");
    }
}

// Three windows in one graph: each its own window's result, no attention across windows.
TEST(VoxtralGraphs, BatchedEncoderEqualsEachWindowsOwnPass) {
    const VoxtralFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> mel = mel_windows(3, 7);
    std::map<std::string, Array> in = encoder_arrays(f);
    // Iterating over the first axis yields one 100 × 16 window at a time, and np.stack puts the
    // results back as 3 × 10 × 32. That is the flat order of ne = {32, 10, 3}, so one comparison
    // covers the three windows.
    in["mel"] = {{3, 100, 16}, mel};
    const auto want = test::run_numpy(
        "outputs['y'] = np.stack([ref.project(ref.encode(m.T, inputs, 2, 2), inputs, 5) for m in inputs['mel']])\n", in,
        kRef);
    const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
    // Only flash attention is run here: the batched builder refuses use_flash = false, as the
    // refusal test below checks.
    const BatchedEncoderGraph g = build_encoder_graph_batched(ctx.get(), l.m().weights, l.m().hparams, 100, 3, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.mel_in), "enc.mel.in.batched");
    EXPECT_STREQ(ggml_get_name(g.proj_out), "proj.out.batched");
    EXPECT_EQ(g.proj_out->ne[2], 3);
    test::BuiltGraph run;
    ASSERT_TRUE(run.run(g.graph, {{g.mel_in, mel}}));
    test::expect_close(test::read_floats(g.proj_out), want.at("y").data, 1e-3f, 1e-3f);
}

// The prompt of the reference runs: 3 tokens, 10 audio rows, 2 tokens (T = 15).
constexpr int kPrefix = 3, kAudio = 10, kSuffix = 2, kT = kPrefix + kAudio + kSuffix, kH = 32, kRows = 64;

// Rows 0–2 get ids 97, 98 and 99, rows 3–12 the audio placeholder, rows 13 and 14 ids 110 and 111.
// The five text ids differ from one another, so that a row taken from the wrong place shows in the
// logits.
std::vector<float> prompt_ids() {
    std::vector<float> ids;
    for (int i = 0; i < kT; ++i)
        ids.push_back(
            static_cast<float>(i < kPrefix || i >= kPrefix + kAudio ? 97 + i : VoxtralFixture::id("[AUDIO]")));
    return ids;
}

// The script embeds the whole prompt, then replaces the placeholder rows by the audio. Its literal
// 3 and 13 are kPrefix and kPrefix + kAudio and must change with them. decode_prompt returns the
// cache that decode_token continues from, at position len(ids) = 15, so `step` depends on the
// prompt as well as on `next`.
std::string reference_decoder(const VoxtralFixture & f, int next) {
    return "hp = " + f.decoder().reference_hparams() +
           "\n"
           "ids = inputs['ids'].astype(int)\n"
           "x = inputs['E'][ids]\n"
           "x = np.concatenate([x[:3], inputs['audio'], x[13:]])\n"
           "x, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
           "outputs['prefill'] = ref.logits(x[-1], inputs, hp)\n"
           "y = ref.lm.decode_token(" +
           std::to_string(next) +
           ", len(ids), inputs, hp, cache)\n"
           "outputs['step'] = ref.logits(y[-1], inputs, hp)\n";
}

// A step at position kT after the prompt, against the reference.
void expect_step(const VoxtralModel & m, const KvCache & cache, bool flash, int next, const std::vector<float> & want,
                 float tol) {
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const DecoderStepGraph g = build_step_graph(ctx.get(), m.decoder, cache, kRows, flash);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.kv_idx), "step.kv_idx");
    test::BuiltGraph run;
    // Position and cache row are both 15, the first free row behind a 15-row prompt: one drives
    // the rotary embedding, the other says where the new key and value are stored. The mask opens
    // columns 0 … 15 of the 64, the prompt plus the token itself; stopping at 14 would hide the
    // token from its own attention.
    ASSERT_TRUE(run.run(g.graph, {{g.input_id, {static_cast<float>(next)}},
                                  {g.position, {static_cast<float>(kT)}},
                                  {g.kv_idx, {static_cast<float>(kT)}},
                                  {g.mask, mask_rows(kRows, {kT})}}));
    const std::vector<float> logits = test::read_floats(g.logits);
    test::expect_close(logits, want, tol, tol, "step");
    // The graph's argmax is checked against the logits it was taken from, not against the
    // reference, so rounding between the two implementations cannot upset it. max_element returns
    // the first of equal maxima.
    EXPECT_EQ(test::read_floats(g.argmax)[0],
              static_cast<float>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
}

// The tolerance belongs to the cache type: F16 rounds the stored keys and values, so those rows
// allow 3e-2 where the F32 row allows 2e-3.
struct PrefillCase {
    const char * what;
    bool flash;
    int32_t kv_type;  // 0 F32, 1 F16
    bool last_row_only;
    float tol;
};

// The third row differs from the second in last_row_only alone, so a failure there and not above
// points at the row selection.
const PrefillCase kPrefillCases[] = {
    {"plain attention, F32 cache", false, 0, true, 2e-3f},
    {"flash attention, F16 cache", true, 1, true, 3e-2f},
    {"every row through the layers, as when dumping", true, 1, false, 3e-2f},
};

// Each case fills a fresh cache with the prefill graph and then runs a step on it. The step's
// logits depend on the keys and values the prefill left behind, so comparing them checks the cache
// too.
TEST(VoxtralGraphs, PrefillAndStepMatchTheReference) {
    const VoxtralFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const VoxtralModel & m = l.m();
    const std::vector<float> ids = prompt_ids();
    // Random rows of the decoder's width take the place of projector output, which keeps an
    // encoder fault out of this test.
    const std::vector<float> audio = test::random_values(static_cast<size_t>(kH * kAudio), 21, 0.5f);
    const int next = 'q';
    std::map<std::string, Array> in = decoder_arrays(f);
    in["ids"] = {{kT}, ids};
    in["audio"] = {{kAudio, kH}, audio};
    const auto want = test::run_numpy(reference_decoder(f, next), in, kRef);
    for (const PrefillCase & c : kPrefillCases) {
        SCOPED_TRACE(c.what);
        KvCacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), kRows, 2, 8, 2, c.kv_type));
        {
            // The prefill graph and its context end with this block, so the cache is all that
            // carries over to the step.
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            const int32_t flags = (c.flash ? kPrefillFlash : 0) | (c.last_row_only ? kPrefillLastRow : 0);
            const PrefillGraph g = build_prefill_graph(ctx.get(), m.decoder, kv.c, kT, kAudio, kPrefix, kSuffix, flags);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.t_prompt, kT);
            EXPECT_EQ(g.prefix, kPrefix);
            EXPECT_EQ(g.suffix, kSuffix);
            EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw");
            EXPECT_STREQ(ggml_get_name(g.layers.last), "dec.block.1.out");
            // With last_row_only a single row leaves the last block, otherwise 15 do. The logits
            // are those of the last prompt row in both cases, which is why one reference array
            // serves both.
            EXPECT_EQ(g.layers.last->ne[1], c.last_row_only ? 1 : kT);
            test::BuiltGraph run;
            // The ids cover the 15 rows, placeholders included. The mask is 15 × 15: a prefill
            // attends to the prompt's own rows and not to the 64 rows of the cache.
            ASSERT_TRUE(run.run(
                g.graph,
                {{g.input_ids, ids}, {g.enc_out, audio}, {g.positions, iota(kT)}, {g.mask, causal_rows(kT, 0, kT)}}));
            test::expect_close(test::read_floats(g.logits), want.at("prefill").data, c.tol, c.tol, "prefill");
        }
        expect_step(m, kv.c, c.flash, next, want.at("step").data, c.tol);
    }
}

// Without token rows around it, the spliced prompt is the audio itself.
TEST(VoxtralGraphs, APromptOfAudioAloneSplicesExactlyTheAudio) {
    const Loaded l = load(VoxtralFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    KvCacheOwner kv;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), kRows, 2, 8, 2, 0));
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const PrefillGraph g = build_prefill_graph(ctx.get(), l.m().decoder, kv.c, kAudio, kAudio, 0, 0, kPrefillLastRow);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(g.enc_out), "dec.enc_out");
    EXPECT_STREQ(ggml_get_name(g.audio_injected), "dec.audio_injected");
    ggml_set_output(g.audio_injected);  // kept past the layers that follow it
    const std::vector<float> audio = test::random_values(static_cast<size_t>(kH * kAudio), 3, 0.5f);
    test::BuiltGraph run;
    ASSERT_TRUE(run.run(g.graph, {{g.input_ids, std::vector<float>(kAudio, 5.0f)},
                                  {g.enc_out, audio},
                                  {g.positions, iota(kAudio)},
                                  {g.mask, causal_rows(kAudio, 0, kAudio)}}));
    // Compared for equality, not closeness: the splice may only move rows, so no rounding is
    // allowed for.
    EXPECT_EQ(test::read_floats(g.audio_injected), audio);
}

// Ends are exclusive, strictly rising and finish at 15. A chunk starts where the one before ended,
// and the logits are requested only from the chunk that ends at 15.
struct ChunkSplit {
    const char * what;
    std::vector<int> ends;  // each chunk's end row
};

// The prompt in chunks gives the whole prompt's logits and leaves a cache the step reads alike.
TEST(VoxtralGraphs, ChunksOfThePromptMatchTheReference) {
    const VoxtralFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const VoxtralModel & m = l.m();
    const std::vector<float> ids = prompt_ids();
    const std::vector<float> audio = test::random_values(static_cast<size_t>(kH * kAudio), 21, 0.5f);
    const int next = 'q';
    std::map<std::string, Array> in = decoder_arrays(f);
    in["ids"] = {{kT}, ids};
    in["audio"] = {{kAudio, kH}, audio};
    const auto want = test::run_numpy(reference_decoder(f, next), in, kRef);
    // {8, 15} cuts the audio into 5 and 5 rows, {3, 13, 15} gives chunks with only ids or only
    // audio as input, and {1, 3, 4, 14, 15} has one-row chunks of text and of audio and a chunk of
    // 9 audio rows with 1 text row.
    const ChunkSplit splits[] = {
        {"straddling the audio", {8, 15}},
        {"text, audio alone, text", {3, 13, 15}},
        {"one row each at the edges", {1, 3, 4, 14, 15}},
    };
    for (const ChunkSplit & split : splits) {
        SCOPED_TRACE(split.what);
        KvCacheOwner kv;
        ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), kRows, 2, 8, 2, 0));
        int start = 0;
        std::vector<float> logits;
        for (const int end : split.ends) {
            const int n = end - start;
            // Rows of the prefix inside [start, end). For [0, 8) that is min(3, 8) − 0 = 3; for
            // [8, 15) it is 3 − 8, clamped to 0.
            const int pre = std::max(0, std::min(kPrefix, end) - start);
            // Overlap of the chunk with the audio rows [3, 13): [0, 8) gives 8 − 3 = 5, [8, 15)
            // gives 13 − 8 = 5 and [13, 15) gives 0. What remains is suffix, 7 − 0 − 5 = 2 rows
            // for [8, 15).
            const int n_audio = std::max(0, std::min(kPrefix + kAudio, end) - std::max(kPrefix, start));
            const int post = n - pre - n_audio;
            const bool last = end == kT;
            const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
            // `end` is the number of cache rows attended to: what earlier chunks stored plus this
            // chunk's own rows, and nothing beyond.
            const ChunkGraph g = build_chunk_graph(ctx.get(), m.decoder, kv.c, n, end, pre, n_audio, post, false, last);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.input_ids != nullptr, pre + post > 0);
            EXPECT_EQ(g.enc_out != nullptr, n_audio > 0);
            EXPECT_EQ(g.logits != nullptr, last);
            // With one sequence and no padding, a prompt row, its position and its cache row are
            // the same number, so both inputs count from `start`. The mask has n rows of `end`
            // columns.
            test::GraphInputs inputs = {
                {g.positions, iota(n, start)}, {g.kv_idx, iota(n, start)}, {g.mask, causal_rows(end, start, n)}};
            // The ids run over the whole chunk, audio rows included, so their length is n and not
            // pre + post.
            if (g.input_ids)
                inputs.push_back({g.input_ids, std::vector<float>(ids.begin() + start, ids.begin() + end)});
            if (g.enc_out) {
                // Skips the audio rows that earlier chunks consumed: for [8, 15) that is (8 − 3) ×
                // 32 = 160 floats, 5 rows. A chunk starting in the prefix skips none.
                const auto first = audio.begin() + (std::max(kPrefix, start) - kPrefix) * kH;
                inputs.push_back({g.enc_out, std::vector<float>(first, first + n_audio * kH)});
            }
            test::BuiltGraph run;
            // Order matters: this run reads the keys and values that the previous chunks wrote
            // into kv.c.
            ASSERT_TRUE(run.run(g.graph, inputs));
            if (last) logits = test::read_floats(g.logits);
            start = end;
        }
        test::expect_close(logits, want.at("prefill").data, 2e-3f, 2e-3f, "prefill");
        expect_step(m, kv.c, false, next, want.at("step").data, 2e-3f);
    }
}

// Two prompts of 15 and 25 rows (10 and 20 audio rows) in one batched cache: each sequence's
// logits are its own prompt's, and one batched step after them each its own step's.
TEST(VoxtralGraphs, BatchedPrefillAndStepMatchTheReference) {
    const VoxtralFixture f;
    const Loaded l = load(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const VoxtralModel & m = l.m();
    const int lengths[2] = {15, 25}, audio_rows[2] = {10, 20}, next[2] = {'q', 'z'};
    const int32_t placeholder = VoxtralFixture::id("[AUDIO]");
    std::vector<std::vector<int32_t>> prompts(2);
    std::vector<std::vector<int64_t>> positions(2);
    std::vector<std::vector<float>> audio(2);
    std::map<std::string, Array> in = decoder_arrays(f);
    std::string script = "hp = " + f.decoder().reference_hparams() + "\n";
    for (int s = 0; s < 2; ++s) {
        // Text ids are 100 + i + s, so the two prompts differ even in rows where both have text.
        // `positions` lists the rows the audio goes to, 3 … 12 and 3 … 22.
        for (int i = 0; i < lengths[s]; ++i) {
            const bool is_audio = i >= 3 && i < 3 + audio_rows[s];
            prompts[s].push_back(is_audio ? placeholder : 100 + i + s);
            if (is_audio) positions[s].push_back(i);
        }
        audio[s] = test::random_values(static_cast<size_t>(kH * audio_rows[s]), 40 + s, 0.5f);
        const std::string k = std::to_string(s);
        std::vector<float> ids(prompts[s].begin(), prompts[s].end());
        in["ids" + k] = {{lengths[s]}, ids};
        in["audio" + k] = {{audio_rows[s], kH}, audio[s]};
        // Each prompt runs through the reference alone and unpadded, with its suffix cut at 13 or
        // 23. `x` and `cache` are reused by the next sequence, so the step has to follow its own
        // prompt at once.
        script += "x = inputs['E'][inputs['ids" + k + "'].astype(int)]\n" + "x = np.concatenate([x[:3], inputs['audio" +
                  k + "'], x[" + std::to_string(3 + audio_rows[s]) +
                  ":]])\n"
                  "x, cache = ref.lm.decode_prompt(x, inputs, hp)\n"
                  "outputs['prefill" +
                  k + "'] = ref.logits(x[-1], inputs, hp)\n" + "y = ref.lm.decode_token(" + std::to_string(next[s]) +
                  ", " + std::to_string(lengths[s]) + ", inputs, hp, cache)\n" + "outputs['step" + k +
                  "'] = ref.logits(y[-1], inputs, hp)\n";
    }
    const auto want = test::run_numpy(script, in, kRef);
    KvCacheOwner kv;
    ASSERT_TRUE(causal_lm::kv_init_batched(&kv.c, test::cpu_backend(), kRows, 2, 8, 2, 2, 1));
    // The longer prompt sets the row count; the shorter one is padded from 15 to 25.
    const int t_max = 25;
    {
        const test::ContextPtr ctx = test::graph_context(size_t{32} << 20);
        const DecoderBatchedPrefillGraph g =
            build_prefill_graph_batched(ctx.get(), m.decoder, kv.c, t_max, 20, 2, true);
        ASSERT_NE(g.graph, nullptr);
        std::vector<PrefillSequence> seqs(2);
        // The sequences hold pointers into prompts, audio and positions, so those vectors must
        // stay unchanged until the inputs are built.
        for (int s = 0; s < 2; ++s) seqs[s] = {&prompts[s], audio[s].data(), &positions[s]};
        const BatchedPrefillInputs p = batched_prefill_inputs(kH, t_max, seqs);
        // One 25 × 25 causal mask serves both sequences: the padding follows the 15 real rows of
        // the shorter prompt, and a causal row does not look ahead, so the padding cannot reach
        // them. last_idx then picks the last real row of each prompt; taking the 25th row for both
        // would read padding for the first.
        test::GraphInputs inputs = {{g.ids, std::vector<float>(p.ids.begin(), p.ids.end())},
                                    {g.audio_dense, p.audio_dense},
                                    {g.keep_mask, p.keep_mask},
                                    {g.positions, std::vector<float>(p.positions.begin(), p.positions.end())},
                                    {g.mask, causal_rows(t_max, 0, t_max)},
                                    {g.kv_idx, std::vector<float>(p.kv_idx.begin(), p.kv_idx.end())},
                                    {g.last_idx, std::vector<float>(p.last_idx.begin(), p.last_idx.end())}};
        test::BuiltGraph run;
        ASSERT_TRUE(run.run(g.graph, inputs));
        const std::vector<float> logits = test::read_floats(g.logits);
        const size_t v = static_cast<size_t>(m.decoder.vocab);
        for (int s = 0; s < 2; ++s)
            test::expect_close(std::vector<float>(logits.begin() + s * v, logits.begin() + (s + 1) * v),
                               want.at("prefill" + std::to_string(s)).data, 3e-2f, 3e-2f,
                               "prefill " + std::to_string(s));
    }
    const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
    const DecoderBatchedStepGraph g = build_step_graph_batched(ctx.get(), m.decoder, kv.c, kRows, 2, true);
    ASSERT_NE(g.graph, nullptr);
    // One mask row per sequence: the first opens columns 0 … 15, the second 0 … 25. Columns 16 …
    // 24 stay shut for the first sequence, since the padded prefill may have left keys there.
    std::vector<float> mask = mask_rows(kRows, {lengths[0]});
    const std::vector<float> second = mask_rows(kRows, {lengths[1]});
    mask.insert(mask.end(), second.begin(), second.end());
    test::BuiltGraph run;
    ASSERT_TRUE(run.run(g.graph, {{g.ids, {static_cast<float>(next[0]), static_cast<float>(next[1])}},
                                  {g.positions, {15.0f, 25.0f}},
                                  {g.kv_idx, {15.0f, 25.0f}},
                                  {g.mask, mask}}));
    const std::vector<float> logits = test::read_floats(g.logits);
    const size_t v = static_cast<size_t>(m.decoder.vocab);
    for (int s = 0; s < 2; ++s)
        test::expect_close(std::vector<float>(logits.begin() + s * v, logits.begin() + (s + 1) * v),
                           want.at("step" + std::to_string(s)).data, 3e-2f, 3e-2f, "step " + std::to_string(s));
}

// Calls the builders with arguments they must refuse and expects a null graph and a fixed message.
// One row, a prompt exactly as long as the cache, must build instead, which pins the limit from
// both sides.
TEST(VoxtralGraphs, BuildersRefuseBadArgumentsWithTheirMessage) {
    const Loaded l = load(VoxtralFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const VoxtralModel & m = l.m();
    const VoxtralWeights & w = m.weights;
    const VoxtralHparams & hp = m.hparams;
    const LmDecoder & dec = m.decoder;
    KvCacheOwner kv, empty, batched;
    ASSERT_TRUE(causal_lm::kv_init(&kv.c, test::cpu_backend(), 64, 2, 8, 2, 1));
    ASSERT_TRUE(causal_lm::kv_init_batched(&batched.c, test::cpu_backend(), 64, 2, 8, 2, 2, 1));
    struct Case {
        const char * what;
        std::function<bool(ggml_context *)> builds;
        std::string message;  // empty: the graph is built
    };
    // 102 frames give 51 encoder frames against 50, and 65 rows stand against a cache of 64. The
    // remaining arguments are kept valid, as in 10 + 3 + 52 = 65. That matters most for the
    // batched decoder builders: their refusals share one text per builder, so the message cannot
    // tell which argument was at fault.
    const Case cases[] = {
        {"an odd number of frames",
         [&](ggml_context * c) { return build_encoder_graph(c, w, hp, 101, true).graph != nullptr; },
         "voxtral encoder: invalid n_mel_frames=101 (must be positive even)"},
        {"one encoder frame too many",
         [&](ggml_context * c) { return build_encoder_graph(c, w, hp, 102, true).graph != nullptr; },
         "voxtral encoder: T_enc=51 != max_source_positions=50 (mel must be padded to 100 frames)"},
        {"batched windows without flash",
         [&](ggml_context * c) { return build_encoder_graph_batched(c, w, hp, 100, 2, false).graph != nullptr; },
         "voxtral encoder(batched): invalid arg (n_mel_frames=100, n_chunks=2, use_flash=0)"},
        {"no batched windows",
         [&](ggml_context * c) { return build_encoder_graph_batched(c, w, hp, 100, 0, true).graph != nullptr; },
         "voxtral encoder(batched): invalid arg (n_mel_frames=100, n_chunks=0, use_flash=1)"},
        {"batched windows too short",
         [&](ggml_context * c) { return build_encoder_graph_batched(c, w, hp, 98, 2, true).graph != nullptr; },
         "voxtral encoder(batched): T_enc=49 != max_source_positions=50"},
        {"a prompt without audio",
         [&](ggml_context * c) { return build_prefill_graph(c, dec, kv.c, 8, 0, 8, 0, 1).graph != nullptr; },
         "voxtral decoder: invalid arg (T_prompt=8, T_enc=0)"},
        {"segments one row short",
         [&](ggml_context * c) { return build_prefill_graph(c, dec, kv.c, 16, 10, 3, 2, 1).graph != nullptr; },
         "voxtral decoder: prefix(3)+T_enc(10)+suffix(2) != T_prompt(16)"},
        {"prefill without a cache",
         [&](ggml_context * c) { return build_prefill_graph(c, dec, empty.c, 15, 10, 3, 2, 1).graph != nullptr; },
         "voxtral decoder: kv_cache not initialized"},
        {"a prompt one row past the cache",
         [&](ggml_context * c) { return build_prefill_graph(c, dec, kv.c, 65, 10, 3, 52, 1).graph != nullptr; },
         "voxtral decoder: T_prompt=65 exceeds kv_cache.n_ctx=64"},
        {"a prompt of exactly the cache",
         [&](ggml_context * c) { return build_prefill_graph(c, dec, kv.c, 64, 10, 3, 51, 1).graph != nullptr; }, ""},
        {"a chunk attending fewer rows than it has",
         [&](ggml_context * c) { return build_chunk_graph(c, dec, kv.c, 8, 7, 3, 5, 0, true, false).graph != nullptr; },
         "voxtral decoder: invalid chunk (T_chunk=8 max_n_kv=7)"},
        {"chunk segments that do not add up",
         [&](ggml_context * c) { return build_chunk_graph(c, dec, kv.c, 8, 8, 3, 4, 0, true, false).graph != nullptr; },
         "voxtral decoder: chunk segments 3+4+0 != T_chunk(8)"},
        {"chunk without a cache",
         [&](ggml_context * c) {
             return build_chunk_graph(c, dec, empty.c, 8, 8, 3, 5, 0, true, false).graph != nullptr;
         },
         "voxtral decoder: kv_cache not initialized"},
        {"chunk attending past the cache",
         [&](ggml_context * c) {
             // The chunk has 8 rows and would fit; the bound is on the rows attended to.
             return build_chunk_graph(c, dec, kv.c, 8, 65, 3, 5, 0, true, false).graph != nullptr;
         },
         "voxtral decoder: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"step window 0", [&](ggml_context * c) { return build_step_graph(c, dec, kv.c, 0, true).graph != nullptr; },
         "voxtral step: invalid arg (max_n_kv=0)"},
        {"step without a cache",
         [&](ggml_context * c) { return build_step_graph(c, dec, empty.c, 8, true).graph != nullptr; },
         "voxtral step: kv_cache not initialized"},
        {"step window past the cache",
         [&](ggml_context * c) { return build_step_graph(c, dec, kv.c, 65, true).graph != nullptr; },
         "voxtral step: max_n_kv=65 exceeds kv_cache.n_ctx=64"},
        {"batched prefill without flash",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, dec, batched.c, 8, 2, 2, false).graph != nullptr;
         },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill of another batch",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, dec, batched.c, 8, 2, 3, true).graph != nullptr;
         },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill past the cache",
         [&](ggml_context * c) {
             return build_prefill_graph_batched(c, dec, batched.c, 65, 2, 2, true).graph != nullptr;
         },
         "voxtral prefill(batched): invalid arg"},
        {"batched prefill on a single cache",
         [&](ggml_context * c) { return build_prefill_graph_batched(c, dec, kv.c, 8, 2, 2, true).graph != nullptr; },
         "voxtral prefill(batched): invalid arg"},
        {"batched step without flash",
         [&](ggml_context * c) { return build_step_graph_batched(c, dec, batched.c, 8, 2, false).graph != nullptr; },
         "voxtral step(batched): invalid arg"},
        {"batched step of another batch",
         [&](ggml_context * c) { return build_step_graph_batched(c, dec, batched.c, 8, 1, true).graph != nullptr; },
         "voxtral step(batched): invalid arg"},
        {"batched step past the cache",
         [&](ggml_context * c) { return build_step_graph_batched(c, dec, batched.c, 65, 2, true).graph != nullptr; },
         "voxtral step(batched): invalid arg"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const test::ContextPtr ctx = test::graph_context(size_t{16} << 20);
        // Created anew for each case, so a message logged by an earlier case cannot satisfy this
        // one.
        test::LogCapture capture;
        // An empty message means the graph must be built, so this line checks acceptance as well
        // as refusal.
        EXPECT_EQ(c.builds(ctx.get()), c.message.empty());
        if (!c.message.empty()) {
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
    }
}

}  // namespace
}  // namespace sornak::voxtral
