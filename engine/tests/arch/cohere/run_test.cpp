// cohere_asr runs through the public run call and the batched hook: a designed head bias forces
// the output so that each way a decode ends is reached (end token first, budget, repetition,
// abort), the prompt and its language tag, the result fields, the cache kept across runs only at
// its exact shape, the GPU step graph against the per-step graphs and batched runs against
// single ones.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere/model.h"
#include "arch/cohere/run.h"
#include "support/small_session.h"
#include "support/cohere_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"

namespace sornak::cohere {
namespace {

using test::tone;
using test::CohereFixture;
using Id = test::CohereIds;

constexpr int32_t kWord = Id::kFirstWord;  // "▁w0"

struct Loaded {
    test::LoadedModel<CohereModel> loaded;
    std::unique_ptr<sornak_session, test::SessionFree> session;
    CohereSession & s() const { return *dynamic_cast<CohereSession *>(session.get()); }
    CohereModel & m() const { return const_cast<CohereModel &>(loaded.m()); }
};

Loaded load(const CohereFixture & f, int32_t n_ctx = 0) {
    Loaded l;
    l.loaded = test::load_written<CohereModel>([&](test::GgufWriter & w) { f.fill(w); }, "cohere.gguf");
    EXPECT_EQ(l.loaded.status, SORNAK_STATUS_OK);
    if (!l.loaded.model) return l;
    l.session = test::small_session(l.loaded.model.get(), n_ctx);
    return l;
}

// Room for the guard's 64 copies of a one-token block: 128 positions, a budget of 118.
CohereFixture forced(int32_t token) {
    CohereFixture f;
    f.max_seq_len = 128;
    f.force_token(token);
    return f;
}

sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * params = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, params);
}

std::string repeated(const std::string & word, int n) {
    std::string s = word;
    for (int i = 1; i < n; ++i) s += " " + word;
    return s;
}

// How each decode ends, with the text it keeps.
TEST(CohereRun, ForcedOutputsEndWithTheirStatusAndKeepTheirText) {
    struct Case {
        const char * what;
        int32_t token;
        int32_t n_ctx;
        sornak_status status;
        std::string text;
        const char * logged;
    };
    const Case cases[] = {
        {"end token first", Id::kEos, 0, SORNAK_STATUS_OK, "", nullptr},
        {"repetition", kWord, 0, SORNAK_STATUS_OUTPUT_REPETITION, "w0",
         "2 cohere run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
        // A 20-position context leaves room for 10 tokens after the prompt: fewer than the guard needs.
        {"budget", kWord, 20, SORNAK_STATUS_OUTPUT_TRUNCATED, repeated("w0", 10),
         "2 cohere run: output truncated at 10 tokens — decode reached the context/budget before end-of-stream; "
         "transcript may be incomplete."},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(forced(c.token), c.n_ctx);
        ASSERT_TRUE(l.session);
        test::LogCapture capture;
        EXPECT_EQ(run(l), c.status);
        EXPECT_EQ(sornak_full_text(l.session.get()), c.text);
        EXPECT_EQ(sornak_n_segments(l.session.get()), c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().has_result, c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().truncated, c.status != SORNAK_STATUS_OK);
        EXPECT_EQ(l.s().repetition, c.status == SORNAK_STATUS_OUTPUT_REPETITION);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        }
        if (!c.text.empty()) {
            // The decoded text begins with the word's space; only the reported text loses it.
            EXPECT_EQ(std::string(sornak_raw_text(l.session.get())), " " + c.text);
            EXPECT_EQ(sornak_returned_timestamp_kind(l.session.get()), SORNAK_TIMESTAMPS_NONE);
        }
    }
}

TEST(CohereRun, AbortDuringDecodingKeepsTheTextSoFar) {
    const Loaded l = load(forced(kWord));
    ASSERT_TRUE(l.session);
    static int calls;
    calls = 0;
    // The run asks once before its work and once before every step: the second step is refused.
    l.s().abort_callback = [](void *) { return ++calls >= 3 ? 1 : 0; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w0");
    EXPECT_EQ(l.s().aborted, 1);
}

TEST(CohereRun, PromptCarriesTheLanguageTagTwice) {
    const Loaded l = load(forced(Id::kEos));
    ASSERT_TRUE(l.session);
    const std::vector<int32_t> tail = {Id::kPnc, Id::kNoItn, Id::kNoTimestamp, Id::kNoDiarize};
    for (const auto & [language, tag] : {std::pair<const char *, int32_t>{nullptr, Id::kEnglish},
                                         std::pair<const char *, int32_t>{"fr", Id::kFrench}}) {
        std::vector<int32_t> want = {Id::kSpace, Id::kStartOfContext, Id::kBos, Id::kEmotion, tag, tag};
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(build_prompt(l.m(), language, nullptr), want);
    }
    std::string missing;
    EXPECT_TRUE(build_prompt(l.m(), "", &missing).empty());
    EXPECT_EQ(missing, "<||>");

    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "fr";
    EXPECT_EQ(run(l, 8000, &p), SORNAK_STATUS_OK);
    // A tag the vocabulary lacks is refused after the encoder, with no result.
    p.language = "de";
    test::LogCapture capture;
    EXPECT_EQ(run(l, 8000, &p), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains("3 cohere run: unknown prompt token '<|de|>'"));
    EXPECT_EQ(sornak_n_segments(l.session.get()), 0);
}

TEST(CohereRun, InputBeyondThePositionTableIsRefused) {
    CohereFixture f = forced(kWord);
    f.pos_emb_max_len = 10;
    const Loaded l = load(f);
    ASSERT_TRUE(l.session);
    test::LogCapture capture;
    EXPECT_EQ(run(l, 16000), SORNAK_STATUS_INPUT_TOO_LONG);  // 101 mel frames, 13 encoder frames
    EXPECT_TRUE(
        capture.contains("3 cohere run: input too long — 13 encoder frames exceed the 10 the model supports (~1 s "
                         "max). See sornak_capabilities.max_audio_ms."));
    EXPECT_EQ(sornak_n_segments(l.session.get()), 0);
    EXPECT_EQ(run(l, 400), SORNAK_STATUS_OUTPUT_REPETITION);  // three mel frames, one encoder frame: still decoded
}

TEST(CohereRun, CacheIsKeptForTheSameEncoderLengthOnly) {
    const Loaded l = load(CohereFixture{});
    ASSERT_TRUE(l.session);
    const sornak_status first = run(l, 16000);
    const ggml_backend_buffer_t buffer = l.s().kv.buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(l.s().kv.T_enc, 13);
    EXPECT_EQ(l.s().kv.n_ctx, 64);
    EXPECT_EQ(l.s().kv.k_self->type, GGML_TYPE_F16);  // the default element type
    const std::string raw = sornak_raw_text(l.session.get());
    EXPECT_EQ(run(l, 16000), first);
    EXPECT_EQ(l.s().kv.buffer, buffer);
    EXPECT_EQ(sornak_raw_text(l.session.get()), raw);  // greedy decoding is deterministic
    run(l, 24000);
    EXPECT_EQ(l.s().kv.T_enc, 19);
    EXPECT_EQ(l.s().enc_out, nullptr);  // dropped at the end of the run
}

// A GPU back end decodes with one fixed-window step graph; the test lets the CPU stand for one.
// Either attention path gives the tokens of the per-step graphs.
TEST(CohereRun, FixedWindowStepsOnAGpuKindEqualPerStepOnes) {
    for (const CohereFixture & f : {CohereFixture{}, forced(kWord)}) {
        const Loaded l = load(f);
        ASSERT_TRUE(l.session);
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "explicit");
            l.s().decoder_flash = flash;
            const sornak_status per_step = run(l, 16000);
            const std::string raw = sornak_raw_text(l.session.get());
            l.m().backends.primary_kind = kBackendVulkan;
            EXPECT_EQ(run(l, 16000), per_step);
            l.m().backends.primary_kind = kBackendCpu;
            EXPECT_EQ(sornak_raw_text(l.session.get()), raw);
        }
    }
}

std::vector<UtteranceResult> batch(const Loaded & l, const std::vector<const float *> & samples,
                                   const std::vector<int> & counts) {
    l.s().batch_results.clear();
    l.s().truncated = 0;
    EXPECT_EQ(run_batch(l.session.get(), samples.data(), counts.data(), static_cast<int>(counts.size()), nullptr),
              SORNAK_STATUS_OK);
    return l.s().batch_results;
}

// The batched decode serves GPU back ends only; the test lets the CPU stand for one. Utterance by
// utterance it gives what the single runs give, and a single run after it decodes in a cache of
// its own shape, whatever window the batch left.
TEST(CohereRun, BatchedDecodeOnAGpuKindEqualsSerialRuns) {
    for (const CohereFixture & f : {CohereFixture{}, forced(kWord), forced(Id::kEos)}) {
        const Loaded l = load(f);
        ASSERT_TRUE(l.session);
        const std::vector<float> a = tone(16000), b = tone(9000), c = tone(24000);
        const std::vector<const float *> samples = {a.data(), nullptr, b.data(), c.data()};
        const std::vector<int> counts = {16000, 0, 9000, 24000};
        const std::vector<UtteranceResult> serial = batch(l, samples, counts);
        l.m().backends.primary_kind = kBackendVulkan;
        const std::vector<UtteranceResult> batched = batch(l, samples, counts);
        EXPECT_EQ(l.s().kv.batch, 4);  // the batched cache was used
        const ggml_backend_buffer_t buffer = l.s().kv.buffer;
        EXPECT_EQ(batch(l, samples, counts)[3].raw_text, batched[3].raw_text);
        EXPECT_EQ(l.s().kv.buffer, buffer);  // the same shape keeps the cache, cleared
        l.m().backends.primary_kind = kBackendCpu;
        ASSERT_EQ(batched.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(batched[i].status, serial[i].status);
            EXPECT_EQ(batched[i].text, serial[i].text);
            EXPECT_EQ(batched[i].raw_text, serial[i].raw_text);  // token for token
        }
        EXPECT_EQ(batched[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(batched[1].has_result, 0);
        EXPECT_EQ(batched[1].decode_us, 0);
        EXPECT_EQ(sornak_run(l.session.get(), a.data(), 16000, nullptr), serial[0].status);
        EXPECT_EQ(l.s().kv.batch, 1);
        EXPECT_EQ(sornak_raw_text(l.session.get()), serial[0].raw_text);
    }
}

// A batch leaves a cache as long as its window; the next single run gets the session's whole
// context back, so its room does not depend on the batch before it.
TEST(CohereRun, SingleRunAfterABatchHasTheWholeContext) {
    CohereFixture f = forced(Id::kEos);
    f.max_seq_len = 1100;
    const Loaded l = load(f);
    ASSERT_TRUE(l.session);
    const std::vector<float> a = tone(16000);
    l.m().backends.primary_kind = kBackendVulkan;
    batch(l, {a.data(), a.data()}, {16000, 16000});
    EXPECT_EQ(l.s().kv.batch, 2);
    EXPECT_EQ(l.s().kv.n_ctx, 1024);
    EXPECT_EQ(run(l, 16000), SORNAK_STATUS_OK);
    l.m().backends.primary_kind = kBackendCpu;
    EXPECT_EQ(l.s().kv.batch, 1);
    EXPECT_EQ(l.s().kv.n_ctx, 1100);
}

// Utterances too long or without samples get their status and no text; the others go on, and
// with nothing encoded the batch still answers one empty result each.
TEST(CohereRun, BatchedUtterancesThatCannotBeEncoded) {
    CohereFixture f = forced(kWord);
    f.pos_emb_max_len = 10;
    const Loaded l = load(f);
    ASSERT_TRUE(l.session);
    l.m().backends.primary_kind = kBackendVulkan;
    const std::vector<float> short_one = tone(8000), long_one = tone(16000);
    test::LogCapture capture;
    std::vector<UtteranceResult> r =
        batch(l, {short_one.data(), long_one.data(), short_one.data()}, {8000, 16000, 8000});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(r[0].text, "w0");
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[1].text, "");
    EXPECT_EQ(r[2].text, "w0");
    EXPECT_EQ(r[0].frontend_us, r[2].frontend_us);  // equal shares of the totals
    EXPECT_TRUE(capture.contains("3 cohere run_batch: utterance 1 too long — 13 encoder frames exceed the 10"));
    r = batch(l, {nullptr, long_one.data()}, {0, 16000});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    l.m().backends.primary_kind = kBackendCpu;
}

}  // namespace
}  // namespace sornak::cohere
