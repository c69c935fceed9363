// The funasr_nano batched run, reached through the descriptor: batched results equal the single
// runs utterance by utterance (statuses included), the serial fallbacks (one utterance, flash off,
// a hot-word list that does not fit one utterance's budget), each utterance's own real status,
// and a batch that hands back exactly its own results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/prompt.h"
#include "backend/teardown.h"
#include "model/arch_descriptors.h"
#include "support/funasr_nano_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"

namespace sornak::funasr_nano {
namespace {

using test::FunAsrNanoFixture;
using test::tone;

int32_t id(const std::string & piece) { return FunAsrNanoFixture::id(piece); }
const int32_t kEos = FunAsrNanoFixture::id("<|endoftext|>");

using Loaded = test::FixtureSession<FunAsrNanoModel, FunAsrNanoSession>;

Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0) {
    FunAsrNanoFixture f;
    f.successor_cycle(cycle);
    return test::open_fixture<FunAsrNanoModel, FunAsrNanoSession>(f, "funasr_nano.gguf", n_ctx);
}

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pcm;
    std::vector<int> n;
    explicit Batch(const std::vector<int> & lengths) {
        for (size_t i = 0; i < lengths.size(); ++i)
            audio.push_back(tone(std::max(lengths[i], 0), 0.03f + 0.01f * static_cast<float>(i)));
        for (size_t i = 0; i < lengths.size(); ++i) {
            pcm.push_back(lengths[i] > 0 ? audio[i].data() : nullptr);
            n.push_back(lengths[i]);
        }
    }
    int size() const { return static_cast<int>(n.size()); }
};

sornak_status run_batch_hook(const Loaded & l, const Batch & b, const sornak_run_params * params = nullptr) {
    return funasr_nano::arch_ops.run_batch(l.session.get(), b.pcm.data(), b.n.data(), b.size(), params);
}

struct Serial {
    sornak_status status;
    std::string text;
    uint8_t has_result;
    int64_t t1_ms;
};

// Each utterance through sornak_run; a missing one is what the serial loop reports for it.
std::vector<Serial> serial_runs(const Loaded & l, const Batch & b, const sornak_run_params * params) {
    std::vector<Serial> out;
    for (int i = 0; i < b.size(); ++i) {
        const size_t k = static_cast<size_t>(i);
        if (!b.pcm[k]) {
            out.push_back({SORNAK_STATUS_INVALID_ARGUMENT, "", 0, 0});
            continue;
        }
        const sornak_status st = sornak_run(l.session.get(), b.pcm[k], b.n[k], params);
        out.push_back({st, l.s().text, l.s().has_result, l.s().segments.empty() ? 0 : l.s().segments[0].t1_ms});
    }
    return out;
}

void expect_equal(const std::vector<UtteranceResult> & got, const std::vector<Serial> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].raw_text, want[i].text);
        EXPECT_EQ(got[i].has_result, want[i].has_result);
        EXPECT_EQ(got[i].segments.empty() ? 0 : got[i].segments[0].t1_ms, want[i].t1_ms);
    }
}

// The context that leaves 1 s of audio exactly its 256 output positions: longer audio gets 17.
int32_t context_for_one_second(const Loaded & l, const sornak_run_params * params) {
    const std::vector<float> pcm = tone(16000);
    std::vector<float> rows;
    const int t = l.m().frontend->compute(pcm.data(), pcm.size(), rows, 1);
    speech_llm::AudioPrompt p;
    const char * language = params ? params->language : nullptr;
    EXPECT_EQ(
        build_prompt(l.m().vocab, l.m().chat, "", language, default_itn(l.m(), params), audio_token_count(t, true), &p),
        SORNAK_STATUS_OK);
    return p.length() + 256;
}

// 1 s, nothing, 3 s (past the context), 0.5 s, and fewer samples than one frame: the batched
// path and the one-by-one path agree on every utterance.
TEST(FunAsrNanoRunBatch, EqualsSingleRunsUtteranceByUtterance) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        const char * language;
        bool truncated;
    };
    const Case cases[] = {
        {"two words", {'\n', id("Ġhello"), id("Ġworld"), kEos}, nullptr, false},
        {"a language", {'\n', 'o', 'k', kEos}, "en", false},
        {"repetition", {'\n', 'x', 'y'}, nullptr, true},
        {"the end token at once", {'\n', kEos}, nullptr, false},
    };
    const Batch batch({16000, 0, 48000, 8000, 100});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        sornak_run_params p;
        sornak_run_params_init(&p);
        p.language = c.language;
        const Loaded probe = load(c.cycle);
        ASSERT_TRUE(probe.session);
        const Loaded l = load(c.cycle, context_for_one_second(probe, &p));
        ASSERT_TRUE(l.session);
        ASSERT_TRUE(l.s().flash_decoder);
        const std::vector<Serial> serial = serial_runs(l, batch, &p);
        EXPECT_EQ(serial[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
        EXPECT_EQ(serial[4].status, SORNAK_STATUS_INVALID_ARGUMENT);
        test::LogCapture log;
        ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
        EXPECT_EQ(l.s().kv_batched.n_seq, 5);  // the batched path ran
        expect_equal(l.s().batch_results, serial);
        EXPECT_EQ(l.s().truncated, c.truncated ? 1 : 0);
        EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 2 input too long — "));
    }
}

// One utterance, flash attention off: every utterance through the single run, its result and
// status captured.
TEST(FunAsrNanoRunBatch, FallsBackToSingleRuns) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch one({16000}), three({16000, 0, 8000});
    const std::vector<Serial> serial = serial_runs(l, three, nullptr);
    ASSERT_EQ(run_batch_hook(l, one), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].text, " hello");
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    l.s().flash_decoder = false;
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    expect_equal(l.s().batch_results, serial);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
}

// The shared hot-word list fits the first utterance's budget but not the second's: the whole
// batch runs one by one, where each utterance trims the list to its own budget.
TEST(FunAsrNanoRunBatch, AHotWordListThatDoesNotFitEveryUtteranceGoesSerial) {
    const std::vector<int32_t> cycle = {'\n', 'o', 'k', kEos};
    const Loaded probe = load(cycle);
    ASSERT_TRUE(probe.session);
    const Tokenizer & tok = probe.m().vocab;
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode(std::string(kHotWordHeader) + "hello, world]\n", &ids), SORNAK_STATUS_OK);
    const auto tokens_of = [&](int n) {
        const std::vector<float> pcm = tone(n);
        std::vector<float> rows;
        return audio_token_count(probe.m().frontend->compute(pcm.data(), pcm.size(), rows, 1), true);
    };
    const int32_t short_audio = tokens_of(8000), long_audio = tokens_of(32000);
    ASSERT_LT(short_audio, long_audio);
    // Room for the list beside the short utterance, not beside the long one.
    const int32_t n_ctx = 304 + static_cast<int32_t>(ids.size()) + short_audio;
    const Loaded l = load(cycle, n_ctx);
    ASSERT_TRUE(l.session);
    const char * terms[] = {"hello", "world"};
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    const Batch batch({8000, 32000});
    const std::vector<Serial> serial = serial_runs(l, batch, &p);
    test::LogCapture log;
    ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);  // never batched
    expect_equal(l.s().batch_results, serial);
    EXPECT_TRUE(log.contains("funasr_nano run: dropped"));  // the long one's own trim
}

TEST(FunAsrNanoRunBatch, ABatchReturnsExactlyItsOwnResults) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch three({16000, 24000, 16000}), two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    const ggml_tensor * cache = l.s().kv_batched.k;
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().kv_batched.k, cache);  // same geometry: reused
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 2);
    for (const UtteranceResult & r : l.s().batch_results) {
        EXPECT_EQ(r.text, " hello");
        EXPECT_EQ(r.status, SORNAK_STATUS_OK);
    }
}

TEST(FunAsrNanoRunBatch, WithoutUsableUtterancesEachResultHoldsItsStatus) {
    const std::vector<int32_t> cycle = {'\n', id("Ġhello"), kEos};
    const Loaded probe = load(cycle);
    ASSERT_TRUE(probe.session);
    const Loaded l = load(cycle, context_for_one_second(probe, nullptr));
    ASSERT_TRUE(l.session);
    const Batch batch({0, 48000, 100});
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_INVALID_ARGUMENT);
    for (const UtteranceResult & x : r) EXPECT_EQ(x.has_result, 0);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
}

// An encoder that cannot be allocated fails each utterance with that status, as its single run
// would, and the others keep theirs.
TEST(FunAsrNanoRunBatch, AFailingEncoderIsEachUtterancesOwnStatus) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 0, 16000});
    fail_graph_allocations_after(0);
    const sornak_status st = run_batch_hook(l, batch);
    fail_graph_allocations_after(-1);
    ASSERT_EQ(st, SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_OUT_OF_MEMORY);
}

// An abort before an utterance's encoder stops the batch with no results.
TEST(FunAsrNanoRunBatch, AnAbortLeavesNoResults) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 16000});
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    l.s().abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_TRUE(l.s().batch_results.empty());
}

TEST(FunAsrNanoRunBatch, RefusesMissingArguments) {
    const Loaded l = load({'\n', kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000});
    EXPECT_EQ(funasr_nano::arch_ops.run_batch(nullptr, batch.pcm.data(), batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(funasr_nano::arch_ops.run_batch(l.session.get(), nullptr, batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(funasr_nano::arch_ops.run_batch(l.session.get(), batch.pcm.data(), nullptr, 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(funasr_nano::arch_ops.run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 0, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::funasr_nano
