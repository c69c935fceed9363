// The qwen3_asr batched run, reached through the descriptor: batched results equal the single
// runs utterance by utterance (statuses included), each utterance keeps its own real status, and a
// batch hands back exactly its own results.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/model.h"
#include "model/arch_descriptors.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/qwen3_asr_fixture.h"
#include "support/small_session.h"

namespace sornak::qwen3_asr {
namespace {

using test::Qwen3AsrFixture;
using test::tone;

int32_t id(const std::string & piece) { return Qwen3AsrFixture::id(piece); }
const int32_t kEos = Qwen3AsrFixture::id("<|endoftext|>");

using Loaded = test::FixtureSession<QwenAsrModel, QwenAsrSession>;

Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0) {
    Qwen3AsrFixture f;
    f.successor_cycle(cycle);
    return test::open_fixture<QwenAsrModel, QwenAsrSession>(f, "qwen3_asr.gguf", n_ctx);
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
    return qwen3_asr::arch_ops.run_batch(l.session.get(), b.pcm.data(), b.n.data(), b.size(), params);
}

struct Serial {
    sornak_status status;
    std::string text, raw, language;
    uint8_t has_result;
};

// Each utterance through sornak_run; a missing one is what the serial loop reports for it.
std::vector<Serial> serial_runs(const Loaded & l, const Batch & b, const sornak_run_params * params) {
    std::vector<Serial> out;
    for (int i = 0; i < b.size(); ++i) {
        if (!b.pcm[static_cast<size_t>(i)]) {
            out.push_back({SORNAK_STATUS_INVALID_ARGUMENT, "", "", "", 0});
            continue;
        }
        const sornak_status st =
            sornak_run(l.session.get(), b.pcm[static_cast<size_t>(i)], b.n[static_cast<size_t>(i)], params);
        out.push_back({st, l.s().text, l.s().raw_text, l.s().language, l.s().has_result});
    }
    return out;
}

void expect_equal(const std::vector<UtteranceResult> & got, const std::vector<Serial> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].raw_text, want[i].raw);
        EXPECT_EQ(got[i].language, want[i].language);
        EXPECT_EQ(got[i].has_result, want[i].has_result);
    }
}

// 1 s, nothing, 3 s (past a 300-position context: 39 audio tokens where 29 fit), 2 s, and fewer
// samples than one frame: the batched path and the one-by-one path agree on every utterance.
TEST(Qwen3AsrRunBatch, EqualsSingleRunsUtteranceByUtterance) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        const char * language;
        bool truncated;
    };
    const Case cases[] = {
        {"detected language",
         {'\n', id("language"), id("ĠEnglish"), id("<asr_text>"), id("Ġhello"), kEos},
         nullptr,
         false},
        {"forced language", {id("<asr_text>"), id("Ġworld"), kEos}, "de", false},
        {"repetition", {'\n', 'x', 'y'}, nullptr, true},
    };
    const Batch batch({16000, 0, 48000, 32000, 100});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle, 300);
        ASSERT_TRUE(l.session);
        ASSERT_TRUE(l.s().flash_decoder);
        sornak_run_params p;
        sornak_run_params_init(&p);
        p.language = c.language;
        const std::vector<Serial> serial = serial_runs(l, batch, &p);
        EXPECT_EQ(serial[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
        EXPECT_EQ(serial[4].status, SORNAK_STATUS_INVALID_ARGUMENT);
        test::LogCapture log;
        ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
        EXPECT_EQ(l.s().kv_batched.n_seq, 5);  // the batched path ran
        expect_equal(l.s().batch_results, serial);
        EXPECT_EQ(l.s().truncated, c.truncated ? 1 : 0);
        const std::string most = c.language ? "26" : "29";  // a hint takes three positions
        EXPECT_TRUE(log.contains("qwen3_asr run_batch: utterance 2 input too long — 39 audio tokens, at most " + most +
                                 " fit"));
        EXPECT_TRUE(log.contains("qwen3_asr run_batch: utterance 4: MelFrontend::compute failed"));
        EXPECT_EQ(l.s().batch_results[3].segments.at(0).t1_ms, 2000);
    }
}

// A language the model cannot hint gives every utterance that status, as its single run would;
// a missing utterance keeps its own.
TEST(Qwen3AsrRunBatch, AnUnknownLanguageIsEachUtterancesOwnStatus) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.language = "xx";
    const Batch batch({16000, 0, 16000});
    ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_UNSUPPORTED_LANGUAGE);
}

TEST(Qwen3AsrRunBatch, ABatchReturnsExactlyItsOwnResults) {
    const Loaded l = load({'\n', id("Ġhello"), kEos});
    ASSERT_TRUE(l.session);
    const Batch three({16000, 24000, 16000}), two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 3);
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 2);
    for (const UtteranceResult & r : l.s().batch_results) EXPECT_EQ(r.text, " hello");
    // The one-by-one path too.
    l.s().flash_decoder = false;
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    const Batch one({16000});
    ASSERT_EQ(run_batch_hook(l, one), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 1u);
}

TEST(Qwen3AsrRunBatch, WithoutUsableUtterancesEachResultHoldsItsStatus) {
    const Loaded l = load({'\n', id("Ġhello"), kEos}, 300);
    ASSERT_TRUE(l.session);
    const Batch batch({0, 48000, 100});
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_INVALID_ARGUMENT);
    for (const UtteranceResult & x : r) EXPECT_EQ(x.has_result, 0);
}

TEST(Qwen3AsrRunBatch, RefusesMissingArguments) {
    const Loaded l = load({'\n', kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000});
    EXPECT_EQ(qwen3_asr::arch_ops.run_batch(nullptr, batch.pcm.data(), batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(qwen3_asr::arch_ops.run_batch(l.session.get(), nullptr, batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(qwen3_asr::arch_ops.run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 0, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::qwen3_asr
