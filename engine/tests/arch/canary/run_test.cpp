// Single-utterance canary runs through the public run call: a designed head forces the output so
// that each way a decode ends is reached (end of text first, budget, repetition, abort), the
// result fields, the cache reuse across runs and the run's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "arch/canary/model.h"
#include "arch/canary/run.h"
#include "support/small_session.h"
#include "support/canary_fixture.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::canary {
namespace {

using test::tone;
using test::CanaryFixture;
using Id = test::CanaryIds;

constexpr int32_t kWordA = 20;  // "▁a"

struct Loaded {
    std::unique_ptr<sornak_model, test::ModelFree> model;
    std::unique_ptr<sornak_session, test::SessionFree> session;
    CanarySession & s() const { return *dynamic_cast<CanarySession *>(session.get()); }
};

Loaded load(const CanaryFixture & f) {
    const test::TempDir dir;
    const std::string path = dir.file("canary.gguf");
    f.write(path);
    sornak_model_load_params params;
    sornak_model_load_params_init(&params);
    params.backend_request = SORNAK_BACKEND_CPU;
    Loaded l;
    sornak_model * model = nullptr;
    EXPECT_EQ(sornak_model_load_file(path.c_str(), &params, &model), SORNAK_STATUS_OK);
    l.model.reset(model);
    l.session = test::small_session(model);
    return l;
}

// Room for the guard's 64 copies of a one-token block: 128 positions, a budget of 123.
CanaryFixture forced(int32_t token) {
    CanaryFixture f;
    f.max_position = 128;
    f.force_token(token);
    return f;
}

sornak_status run(const Loaded & l, int n_samples = 16000, const sornak_run_params * params = nullptr) {
    const std::vector<float> pcm = tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, params);
}

TEST(CanaryRun, EndOfTextFirstLeavesAnEmptyResult) {
    const Loaded l = load(forced(Id::kEndOfText));
    ASSERT_TRUE(l.session);
    EXPECT_EQ(run(l), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "");
    EXPECT_EQ(sornak_n_segments(l.session.get()), 0);
    EXPECT_EQ(l.s().has_result, 0);
    EXPECT_EQ(l.s().kv.n_past, 5);  // the prompt only
}

TEST(CanaryRun, RepeatedOutputIsStoppedWithOneCopyKept) {
    const Loaded l = load(forced(kWordA));
    ASSERT_TRUE(l.session);
    EXPECT_EQ(run(l), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "a");
    EXPECT_EQ(sornak_n_segments(l.session.get()), 1);
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_EQ(l.s().repetition, 1);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(sornak_returned_timestamp_kind(l.session.get()), SORNAK_TIMESTAMPS_NONE);
}

TEST(CanaryRun, AbortDuringDecodingKeepsTheTextSoFar) {
    const Loaded l = load(forced(kWordA));
    ASSERT_TRUE(l.session);
    static int calls;
    calls = 0;
    // The run asks once before its work and once before every step: the second step is refused.
    l.s().abort_callback = [](void *) { return ++calls >= 3 ? 1 : 0; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "a a");
    EXPECT_EQ(l.s().aborted, 1);
}

// With the guard off (read once per process) the loop runs into the budget: the 128-position
// context less the 5-token prompt.
TEST(CanaryRun, DISABLED_BudgetProbe) {
    const Loaded l = load(forced(kWordA));
    test::LogCapture capture;
    const sornak_status st = run(l);
    std::string expected = "a";
    for (int i = 1; i < 123; ++i) expected += " a";
    const bool ok = st == SORNAK_STATUS_OUTPUT_TRUNCATED && l.s().truncated == 1 && l.s().repetition == 0 &&
                    expected == sornak_full_text(l.session.get()) &&
                    capture.contains(
                        "2 canary run: output truncated at 123 tokens — decode reached the generation "
                        "budget / decoder context (128) before end-of-stream; the transcript may be "
                        "incomplete.");
    std::_Exit(ok ? 1 : 0);
}

TEST(CanaryRun, BudgetEndsTheDecodeWithThePartialText) {
    const auto r = test::run_test_afresh({{"SORNAK_NO_REPETITION_GUARD", "1"}}, "CanaryRun.DISABLED_BudgetProbe");
    EXPECT_EQ(r.exit_code, 1) << r.output;
}

TEST(CanaryRun, SpecialTokensAndThePrefixInTheTexts) {
    const Loaded l = load(forced(Id::kPnc));
    ASSERT_TRUE(l.session);
    sornak_run_params p;
    sornak_run_params_init(&p);
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "");
    EXPECT_NE(std::string(sornak_raw_text(l.session.get())).find("<|pnc|>"), std::string::npos);
    p.keep_special_tokens = true;
    EXPECT_EQ(run(l, 16000, &p), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "<|pnc|>");

    CanaryFixture f = forced(kWordA);
    f.prompt_format = "canary2";
    const Loaded v2 = load(f);
    ASSERT_TRUE(v2.session);
    sornak_run_params q;
    sornak_run_params_init(&q);
    q.transcript_prefix = "e";
    EXPECT_EQ(run(v2, 16000, &q), SORNAK_STATUS_OUTPUT_REPETITION);
    EXPECT_STREQ(sornak_full_text(v2.session.get()), "a");
    // The raw text starts with the prefix ("▁" "e": " e").
    EXPECT_EQ(std::string(sornak_raw_text(v2.session.get())).rfind(" e a", 0), 0u) << sornak_raw_text(v2.session.get());
}

TEST(CanaryRun, CacheIsReusedForTheSameEncoderLength) {
    const Loaded l = load(CanaryFixture{});
    ASSERT_TRUE(l.session);
    const sornak_status first = run(l, 16000);
    EXPECT_TRUE(first == SORNAK_STATUS_OK || first == SORNAK_STATUS_OUTPUT_TRUNCATED ||
                first == SORNAK_STATUS_OUTPUT_REPETITION)
        << first;
    const ggml_backend_buffer_t buffer = l.s().kv.buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(l.s().kv.T_enc, 13);  // 101 mel frames
    const std::string text = sornak_full_text(l.session.get());
    EXPECT_EQ(run(l, 16000), first);
    EXPECT_EQ(l.s().kv.buffer, buffer);
    EXPECT_EQ(sornak_full_text(l.session.get()), text);  // greedy decoding is deterministic
    run(l, 24000);
    EXPECT_EQ(l.s().kv.T_enc, 19);
    EXPECT_EQ(l.s().enc_out, nullptr);  // dropped at the end of the run
}

// Batched results, one per utterance in input order, equal the single runs; an utterance without
// samples carries status 1 and the others go on.
TEST(CanaryRun, BatchedResultsEqualSerialOnes) {
    for (const CanaryFixture & f : {CanaryFixture{}, forced(kWordA)}) {
        const Loaded l = load(f);
        ASSERT_TRUE(l.session);
        const std::vector<float> a = tone(16000), c = tone(24000);
        std::vector<std::string> texts;
        std::vector<sornak_status> statuses;
        for (const auto * pcm : {&a, &c}) {
            statuses.push_back(sornak_run(l.session.get(), pcm->data(), static_cast<int>(pcm->size()), nullptr));
            texts.emplace_back(sornak_full_text(l.session.get()));
        }
        const float * samples[] = {a.data(), nullptr, c.data()};
        const int counts[] = {16000, 0, 24000};
        ASSERT_EQ(run_batch(l.session.get(), samples, counts, 3, nullptr), SORNAK_STATUS_OK);
        const auto & results = l.s().batch_results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].status, statuses[0]);
        EXPECT_EQ(results[0].text, texts[0]);
        EXPECT_EQ(results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(results[2].status, statuses[1]);
        EXPECT_EQ(results[2].text, texts[1]);
        EXPECT_EQ(l.s().truncated, statuses[0] != SORNAK_STATUS_OK || statuses[1] != SORNAK_STATUS_OK);
    }
    EXPECT_EQ(run_batch(nullptr, nullptr, nullptr, 1, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
}

// A GPU back end decodes with one fixed-window step graph; the test lets the CPU stand for one.
// Either attention path gives the tokens of the per-step graphs.
TEST(CanaryRun, FixedWindowStepsOnAGpuKindEqualPerStepOnes) {
    for (const CanaryFixture & f : {CanaryFixture{}, forced(kWordA)}) {
        const Loaded l = load(f);
        ASSERT_TRUE(l.session);
        auto & model = const_cast<CanaryModel &>(dynamic_cast<const CanaryModel &>(*l.model));
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "explicit");
            l.s().flash_decoder = flash;
            const sornak_status per_step = run(l, 16000);
            const std::string raw = sornak_raw_text(l.session.get());
            model.backends.primary_kind = kBackendVulkan;
            EXPECT_EQ(run(l, 16000), per_step);
            model.backends.primary_kind = kBackendCpu;
            EXPECT_EQ(sornak_raw_text(l.session.get()), raw);
        }
    }
}

// The batched decode serves GPU back ends only; the test lets the CPU stand for one. Utterance
// by utterance it gives what the single runs give.
TEST(CanaryRun, BatchedDecodeOnAGpuKindEqualsSerialRuns) {
    for (const CanaryFixture & f : {CanaryFixture{}, forced(kWordA), forced(Id::kEndOfText)}) {
        const Loaded l = load(f);
        ASSERT_TRUE(l.session);
        const std::vector<float> a = tone(16000), b = tone(9000), c = tone(24000);
        const float * samples[] = {a.data(), nullptr, b.data(), c.data()};
        const int counts[] = {16000, 0, 9000, 24000};
        ASSERT_EQ(run_batch(l.session.get(), samples, counts, 4, nullptr), SORNAK_STATUS_OK);
        const std::vector<UtteranceResult> serial = l.s().batch_results;
        auto & model = const_cast<CanaryModel &>(dynamic_cast<const CanaryModel &>(*l.model));
        model.backends.primary_kind = kBackendVulkan;
        l.s().truncated = 0;
        ASSERT_EQ(run_batch(l.session.get(), samples, counts, 4, nullptr), SORNAK_STATUS_OK);
        model.backends.primary_kind = kBackendCpu;
        const auto & batched = l.s().batch_results;
        EXPECT_EQ(l.s().kv.batch, 4);  // the batched cache was used
        ASSERT_EQ(batched.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(batched[i].status, serial[i].status);
            EXPECT_EQ(batched[i].text, serial[i].text);
            EXPECT_EQ(batched[i].raw_text, serial[i].raw_text);  // token for token
        }
        EXPECT_EQ(batched[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
        // A single run after it gets a single-sequence cache again.
        EXPECT_EQ(sornak_run(l.session.get(), a.data(), 16000, nullptr), serial[0].status);
        EXPECT_EQ(l.s().kv.batch, 1);
        EXPECT_EQ(sornak_raw_text(l.session.get()), serial[0].raw_text);
    }
}

TEST(CanaryRun, RefusalsBeforeDecoding) {
    CanaryFixture f;
    f.pos_emb_max_len = 10;
    f.languages = {"en", "de", "fr", "es"};  // no token id for "es"
    const Loaded l = load(f);
    ASSERT_TRUE(l.session);
    {
        test::LogCapture capture;
        EXPECT_EQ(run(l, 16000), SORNAK_STATUS_INPUT_TOO_LONG);
        EXPECT_TRUE(
            capture.contains("3 canary run: input too long — 13 encoder frames exceed the 10 the model "
                             "supports (~1 s max). See sornak_capabilities.max_audio_ms."));
    }
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "es";
    {
        test::LogCapture capture;
        EXPECT_EQ(run(l, 8000, &p), SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(capture.contains("3 canary run: source language 'es' has no token id (model supports 3 langs)"));
    }
    // A language token past the vocabulary is refused before it reaches the embedding lookup.
    {
        const test::TempDir dir;
        const std::string path = dir.file("far.gguf");
        test::GgufWriter w;
        CanaryFixture{}.fill(w);
        w.u32("stt.canary.special.lang.de_id", 4800);
        w.write(path);
        sornak_model * model = nullptr;
        ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &model), SORNAK_STATUS_OK);
        std::unique_ptr<sornak_model, test::ModelFree> owner(model);
        sornak_session * session = nullptr;
        ASSERT_EQ(sornak_session_init(model, nullptr, &session), SORNAK_STATUS_OK);
        std::unique_ptr<sornak_session, test::SessionFree> session_owner(session);
        p.language = "de";
        const std::vector<float> pcm = tone(8000);
        test::LogCapture capture;
        EXPECT_EQ(sornak_run(session, pcm.data(), 8000, &p), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(capture.contains("3 canary run: prompt token id 4800 is outside the 48-token vocabulary"));
        EXPECT_TRUE(capture.contains("3 canary run: failed to build prompt for format='canary'"));
        EXPECT_EQ(sornak_n_segments(session), 0);
    }

    // A model whose subsampling the encoder does not build loads, but its runs fail.
    CanaryFixture four;
    four.subsampling_factor = 4;
    const Loaded l4 = load(four);
    ASSERT_TRUE(l4.session);
    EXPECT_EQ(run(l4, 8000), SORNAK_STATUS_GGUF_LOAD_ERROR);

    EXPECT_EQ(encoder_frames(101, 8), 13);
    EXPECT_EQ(encoder_frames(100, 8), 13);
    EXPECT_EQ(encoder_frames(96, 8), 12);
    EXPECT_EQ(encoder_frames(10, 1), 10);
    EXPECT_EQ(encoder_frames(10, 3), 3);
    EXPECT_EQ(encoder_frames(0, 8), 0);
}

}  // namespace
}  // namespace sornak::canary
