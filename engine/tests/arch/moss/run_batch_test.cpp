// The moss batched run, reached through the descriptor: batched results equal the single runs
// utterance by utterance (texts, turns, speaker segments and statuses alike, an encoder failure's
// own status included), a batch the single runs would treat otherwise goes one by one (a prompt
// long enough to be chunked, with its log line; fewer vocabulary terms kept), a batch hands back
// exactly its own results and keeps its cache for the next batch of the same shape.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/moss/model.h"
#include "graph/graph_fixture.h"
#include "model/arch_descriptors.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/moss_fixture.h"
#include "support/small_session.h"

namespace sornak::moss {
namespace {

using test::MossFixture;
using test::tone;

int32_t id(const std::string & piece) { return MossFixture::id(piece); }
const int32_t kEos = MossFixture::id("<|endoftext|>");

using Loaded = test::FixtureSession<MossModel, MossSession>;

Loaded load(const std::vector<int32_t> & cycle, int32_t n_ctx = 0, MossFixture f = {}) {
    f.successor_cycle(cycle);
    return test::open_fixture<MossModel, MossSession>(f, "moss.gguf", n_ctx);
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

sornak_status run_batch_hook(const Loaded & l, const Batch & b, const sornak_run_params * p = nullptr) {
    return moss::arch_ops.run_batch(l.session.get(), b.pcm.data(), b.n.data(), b.size(), p);
}

// Each utterance through sornak_run, its result as a batch entry; a missing one is what the serial
// loop reports for it.
std::vector<UtteranceResult> serial_runs(const Loaded & l, const Batch & b, const sornak_run_params * p) {
    std::vector<UtteranceResult> out;
    for (int i = 0; i < b.size(); ++i) {
        UtteranceResult r;
        r.status = SORNAK_STATUS_INVALID_ARGUMENT;
        if (b.pcm[static_cast<size_t>(i)]) {
            r.status = sornak_run(l.session.get(), b.pcm[static_cast<size_t>(i)], b.n[static_cast<size_t>(i)], p);
            const sornak_session & s = l.s();
            r.text = s.text;
            r.raw_text = s.raw_text;
            r.segments = s.segments;
            r.speaker_segments = s.speaker_segments;
            r.timestamp_kind = s.timestamp_kind;
            r.has_result = s.has_result;
        }
        out.push_back(std::move(r));
    }
    return out;
}

void expect_equal(const std::vector<UtteranceResult> & got, const std::vector<UtteranceResult> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].raw_text, want[i].raw_text);
        EXPECT_EQ(got[i].timestamp_kind, want[i].timestamp_kind);
        EXPECT_EQ(got[i].has_result, want[i].has_result);
        ASSERT_EQ(got[i].segments.size(), want[i].segments.size());
        for (size_t k = 0; k < got[i].segments.size(); ++k) {
            EXPECT_EQ(got[i].segments[k].text, want[i].segments[k].text);
            EXPECT_EQ(got[i].segments[k].t0_ms, want[i].segments[k].t0_ms);
            EXPECT_EQ(got[i].segments[k].t1_ms, want[i].segments[k].t1_ms);
            EXPECT_EQ(got[i].segments[k].speaker, want[i].segments[k].speaker);
        }
        ASSERT_EQ(got[i].speaker_segments.size(), want[i].speaker_segments.size());
        for (size_t k = 0; k < got[i].speaker_segments.size(); ++k) {
            EXPECT_EQ(got[i].speaker_segments[k].t0_ms, want[i].speaker_segments[k].t0_ms);
            EXPECT_EQ(got[i].speaker_segments[k].t1_ms, want[i].speaker_segments[k].t1_ms);
            EXPECT_EQ(got[i].speaker_segments[k].speaker, want[i].speaker_segments[k].speaker);
        }
    }
}

sornak_run_params diarized() {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.diarize = SORNAK_TOGGLE_ON;
    return p;
}

// In a context of 300: 1 s (prompt 28), nothing, 5 s (prompt 80: too long), 2 s (prompt 41),
// 100 samples (one embedding).
TEST(MossRunBatch, EqualsSingleRunsUtteranceByUtterance) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        bool truncated;
    };
    const Case cases[] = {
        {"two speakers",
         {'\n', id("[0.00][S1]"), id("ĠHello"), id("[2.48][2.90][S2]"), id("ĠHi"), id("[4.1]"), kEos},
         false},
        {"no tag", {'\n', id("ĠHello"), id("Ġthere"), kEos}, false},
        {"repetition", {'\n', 'x', 'y'}, true},
    };
    const Batch batch({16000, 0, 80000, 32000, 100});
    const sornak_run_params p = diarized();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle, 300);
        ASSERT_TRUE(l.session);
        const std::vector<UtteranceResult> serial = serial_runs(l, batch, &p);
        EXPECT_EQ(serial[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
        ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
        EXPECT_EQ(l.s().kv_batched.n_seq, 5);  // the batched path ran
        expect_equal(l.s().batch_results, serial);
        EXPECT_EQ(l.s().truncated, c.truncated ? 1 : 0);
    }
}

// Chunks of 0.8 s longer than the encoder's 30 positions: every encode fails with 4, in the batch
// as in the single runs.
TEST(MossRunBatch, AnEncoderFailureIsEachUtterancesOwnStatus) {
    MossFixture f;
    f.max_source_positions = 30;
    const Loaded l = load({'\n', 'o', 'k', kEos}, 0, f);
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 0, 8000});
    const std::vector<UtteranceResult> serial = serial_runs(l, batch, nullptr);
    test::LogCapture log;
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    expect_equal(l.s().batch_results, serial);
    EXPECT_EQ(l.s().batch_results[0].status, SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(l.s().batch_results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("moss encoder: T_enc=40 exceeds max_source_positions=30"));
}

// A second prompt of 41 tokens past a chunk of 30: the whole batch goes one by one.
TEST(MossRunBatch, APromptLongerThanTheChunkSendsTheBatchOneByOne) {
    const Loaded l = load({'\n', id("[S1]"), id("Yes"), kEos});
    ASSERT_TRUE(l.session);
    const test::ScopedEnv chunk("SORNAK_PREFILL_CHUNK", "30");
    const Batch batch({16000, 32000, 8000});
    const sornak_run_params p = diarized();
    const std::vector<UtteranceResult> serial = serial_runs(l, batch, &p);
    test::LogCapture log;
    ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains(
        "moss run_batch: utterance 1 needs 41 prompt tokens (> 30) — running the batch serially so prefill can chunk"));
    EXPECT_TRUE(log.contains("moss prefill: 41 tokens in 2 chunks of 30"));
    EXPECT_EQ(l.s().kv_batched.n_seq, 0);
    expect_equal(l.s().batch_results, serial);
}

// With a context of 300 the batch keeps 29 vocabulary tokens, but a single run of 1 s only 16:
// one by one, so each utterance keeps what its own run keeps.
TEST(MossRunBatch, FewerVocabularyTermsInASingleRunSendTheBatchOneByOne) {
    const Loaded l = load({'\n', 'o', 'k', kEos}, 300);
    ASSERT_TRUE(l.session);
    const char * terms[] = {"alpha", "beta"};
    sornak_run_params p = diarized();
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    const Batch batch({16000, 16000});
    const std::vector<UtteranceResult> serial = serial_runs(l, batch, &p);
    ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv_batched.n_seq, 0);
    expect_equal(l.s().batch_results, serial);
    // With room in every single run the batch goes batched and keeps the terms alike.
    const Loaded wide = load({'\n', 'o', 'k', kEos});
    ASSERT_TRUE(wide.session);
    const std::vector<UtteranceResult> alone = serial_runs(wide, batch, &p);
    const int32_t n_past = wide.s().kv.n_past;
    ASSERT_EQ(run_batch_hook(wide, batch, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(wide.s().kv_batched.n_seq, 2);
    expect_equal(wide.s().batch_results, alone);
    EXPECT_GT(n_past, 28 + 2);  // the terms were in the prompt
}

TEST(MossRunBatch, OneUtteranceOrNoFlashGoesOneByOne) {
    const Loaded l = load({'\n', 'o', 'k', kEos});
    ASSERT_TRUE(l.session);
    const Batch one({16000});
    ASSERT_EQ(run_batch_hook(l, one), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv_batched.n_seq, 0);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].text, "ok");
    l.s().flash_decoder = false;
    const Batch two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv_batched.n_seq, 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[1].text, "ok");
}

TEST(MossRunBatch, ABatchReturnsExactlyItsOwnResultsAndKeepsItsCache) {
    const Loaded l = load({'\n', id("ĠHi"), kEos});
    ASSERT_TRUE(l.session);
    const Batch three({16000, 24000, 16000}), two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    const ggml_backend_buffer_t first = l.s().kv_batched.buffer;
    EXPECT_EQ(l.s().kv_batched.n_ctx, 1024);
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().kv_batched.buffer, first);  // the same shape: kept
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 2);
    for (const UtteranceResult & r : l.s().batch_results) EXPECT_EQ(r.text, " Hi");
}

TEST(MossRunBatch, WithoutUsableUtterancesEachResultHoldsItsStatus) {
    const Loaded l = load({'\n', 'o', 'k', kEos}, 300);
    ASSERT_TRUE(l.session);
    const Batch batch({0, 80000, -3});
    ASSERT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_INVALID_ARGUMENT);
    for (const UtteranceResult & x : r) EXPECT_EQ(x.has_result, 0);
}

TEST(MossRunBatch, AnAbortStopsTheBatchWithoutResults) {
    const Loaded l = load({'\n', 'o', 'k', kEos});
    ASSERT_TRUE(l.session);
    l.s().abort_callback = [](void *) { return 1; };
    const Batch batch({16000, 16000});
    EXPECT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_TRUE(l.s().batch_results.empty());
}

TEST(MossRunBatch, RefusesMissingArguments) {
    const Loaded l = load({'\n', kEos});
    ASSERT_TRUE(l.session);
    const Batch batch({16000});
    EXPECT_EQ(moss::arch_ops.run_batch(nullptr, batch.pcm.data(), batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(moss::arch_ops.run_batch(l.session.get(), nullptr, batch.n.data(), 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(moss::arch_ops.run_batch(l.session.get(), batch.pcm.data(), nullptr, 1, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(moss::arch_ops.run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 0, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sornak::moss
