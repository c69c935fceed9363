// The granite_speech batched run, reached through the descriptor: batched results equal the single
// runs utterance by utterance (statuses, texts, word and speaker results included), each
// utterance keeps its own real status (a failed encode too), vocabulary that does not fit beside
// an utterance's audio sends the batch to the serial path, and a batch hands back exactly its own
// results.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite/forced_session.h"
#include "arch/granite/model.h"
#include "backend/teardown.h"
#include "model/arch_descriptors.h"
#include "support/granite_fixture.h"
#include "support/handles.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"

namespace sornak::granite {
namespace {

using test::GraniteFixture;
using test::tone;

using namespace test_forced;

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
    return arch_ops.run_batch(l.session.get(), b.pcm.data(), b.n.data(), b.size(), params);
}

// Each utterance through the single-run hook, as the serial path runs it.
std::vector<UtteranceResult> serial_runs(const Loaded & l, const Batch & b, const sornak_run_params * params) {
    std::vector<UtteranceResult> out;
    for (int i = 0; i < b.size(); ++i) {
        l.s().clear_result_and_times();
        UtteranceResult r;
        r.status = b.pcm[static_cast<size_t>(i)] ? arch_ops.run(l.session.get(), b.pcm[static_cast<size_t>(i)],
                                                                b.n[static_cast<size_t>(i)], params)
                                                 : SORNAK_STATUS_INVALID_ARGUMENT;
        const GraniteSession & s = l.s();
        r.text = s.text;
        r.raw_text = s.raw_text;
        r.words = s.words;
        r.segments = s.segments;
        r.speaker_segments = s.speaker_segments;
        r.timestamp_kind = s.timestamp_kind;
        r.has_result = s.has_result;
        out.push_back(std::move(r));
        l.s().finish_run();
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
        EXPECT_EQ(got[i].has_result, want[i].has_result);
        EXPECT_EQ(got[i].timestamp_kind, want[i].timestamp_kind);
        ASSERT_EQ(got[i].segments.size(), want[i].segments.size());
        for (size_t k = 0; k < got[i].segments.size(); ++k) {
            EXPECT_EQ(got[i].segments[k].text, want[i].segments[k].text);
            EXPECT_EQ(got[i].segments[k].t0_ms, want[i].segments[k].t0_ms);
            EXPECT_EQ(got[i].segments[k].t1_ms, want[i].segments[k].t1_ms);
            EXPECT_EQ(got[i].segments[k].speaker, want[i].segments[k].speaker);
        }
        ASSERT_EQ(got[i].words.size(), want[i].words.size());
        for (size_t k = 0; k < got[i].words.size(); ++k) {
            EXPECT_EQ(got[i].words[k].text, want[i].words[k].text);
            EXPECT_EQ(got[i].words[k].t1_ms, want[i].words[k].t1_ms);
        }
        EXPECT_EQ(got[i].speaker_segments.size(), want[i].speaker_segments.size());
    }
}

// 1 s, nothing, 12 s (past a 600-position context), 0.5 s and fewer samples than two frames.
TEST(GraniteRunBatch, EqualsSingleRunsUtteranceByUtterance) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        std::function<void(sornak_run_params &)> set;
        bool truncated;
    };
    const Case cases[] = {
        {"plain transcripts", {kEor, id(" hello"), id(" world"), kEot}, [](sornak_run_params &) {}, false},
        {"word timestamps",
         {kEor, id(" hello"), id(" [T:45]"), id(" world"), id(" [T:82]"), kEot},
         [](sornak_run_params & p) { p.timestamps = SORNAK_TIMESTAMPS_WORD; },
         false},
        {"speaker turns",
         {kEor, id("[Speaker 1]: "), id(" hi"), id("[Speaker 2]: "), id(" yes"), kEot},
         [](sornak_run_params & p) { p.diarize = SORNAK_TOGGLE_ON; },
         false},
        {"a transcript prefix",
         {'e', id(" quick"), id(" fox"), kEot},
         [](sornak_run_params & p) { p.transcript_prefix = "The"; },
         false},
        {"repetition", {kEor, 'x', 'y'}, [](sornak_run_params &) {}, true},
        {"the first token ends", {kEor, kEot}, [](sornak_run_params &) {}, false},
    };
    const Batch batch({16000, 0, 192000, 8000, 100});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.cycle, 600);
        ASSERT_TRUE(l.session);
        ASSERT_TRUE(l.s().flash_decoder);
        sornak_run_params p = defaults();
        c.set(p);
        const std::vector<UtteranceResult> serial = serial_runs(l, batch, &p);
        EXPECT_EQ(serial[2].status, SORNAK_STATUS_INPUT_TOO_LONG);
        EXPECT_EQ(serial[4].status, SORNAK_STATUS_INVALID_ARGUMENT);
        test::LogCapture log;
        ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
        EXPECT_EQ(l.s().kv_batched.n_seq, 5);  // the batched path ran
        expect_equal(l.s().batch_results, serial);
        EXPECT_EQ(l.s().truncated, c.truncated ? 1 : 0);
        EXPECT_TRUE(log.contains("granite run_batch: utterance 2 input too long"));
        EXPECT_TRUE(log.contains("granite run_batch: utterance 4: "));
        l.s().finish_run();
    }
}

// Vocabulary that fits the context's budget (280 tokens) but not beside the 7.5 s utterance's 189
// audio embeddings: every utterance goes through the single run, whose own budget keeps it whole
// for the 1 s utterance and cuts it for the long one (which then does not fit the context).
TEST(GraniteRunBatch, VocabularyThatDoesNotFitBesideTheAudioRunsSerially) {
    GraniteFixture plain;
    plain.chat_template = "{{ messages }}";
    const Loaded l = load({':', id(" hello"), kEot}, 600, plain);
    ASSERT_TRUE(l.session);
    std::vector<std::string> words;
    for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(1, c) + c);
    std::vector<const char *> terms;
    for (const std::string & w : words) terms.push_back(w.c_str());
    sornak_run_params p = defaults();
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    const Batch batch({16000, 120000});
    const std::vector<UtteranceResult> serial = serial_runs(l, batch, &p);
    EXPECT_EQ(serial[0].status, SORNAK_STATUS_OK);
    EXPECT_EQ(serial[0].text, " hello");
    EXPECT_EQ(serial[1].status, SORNAK_STATUS_INPUT_TOO_LONG);
    test::LogCapture log;
    ASSERT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    expect_equal(l.s().batch_results, serial);
    EXPECT_TRUE(log.contains("granite: dropped"));
    l.s().finish_run();
}

// An encode that fails carries its real status into the utterance's result, as the serial path
// does: here every graph allocation fails.
TEST(GraniteRunBatch, AFailedEncodeKeepsItsStatus) {
    const Loaded l = load({kEor, id(" hello"), kEot});
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 0, 8000});
    fail_graph_allocations_after(0);
    const std::vector<UtteranceResult> serial = serial_runs(l, batch, nullptr);
    const sornak_status st = run_batch_hook(l, batch);
    fail_graph_allocations_after(-1);
    ASSERT_EQ(st, SORNAK_STATUS_OK);
    const auto & r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(r[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, SORNAK_STATUS_OUT_OF_MEMORY);
    expect_equal(r, serial);
    l.s().finish_run();
}

TEST(GraniteRunBatch, ABatchReturnsExactlyItsOwnResults) {
    const Loaded l = load({kEor, id(" hello"), kEot});
    ASSERT_TRUE(l.session);
    const Batch three({16000, 24000, 16000}), two({16000, 8000});
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    const ggml_tensor * cache = l.s().kv_batched.k;
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().kv_batched.k, cache);  // same batch size and context: kept
    EXPECT_EQ(l.s().kv_batched.n_seq, 3);
    ASSERT_EQ(run_batch_hook(l, two), SORNAK_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.n_seq, 2);
    for (const UtteranceResult & r : l.s().batch_results) EXPECT_EQ(r.text, " hello");
    // The one-by-one path too: without flash attention, and for one utterance.
    l.s().flash_decoder = false;
    ASSERT_EQ(run_batch_hook(l, three), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 3u);
    for (const UtteranceResult & r : l.s().batch_results) EXPECT_EQ(r.text, " hello");
    l.s().flash_decoder = true;
    const Batch one({16000});
    ASSERT_EQ(run_batch_hook(l, one), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().batch_results.size(), 1u);
    l.s().finish_run();
}

TEST(GraniteRunBatch, RefusalsOfTheWholeCall) {
    const Loaded l = load({kEor, kEot});
    ASSERT_TRUE(l.session);
    const Batch batch({16000, 16000});
    EXPECT_EQ(arch_ops.run_batch(nullptr, batch.pcm.data(), batch.n.data(), 2, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch_ops.run_batch(l.session.get(), nullptr, batch.n.data(), 2, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch_ops.run_batch(l.session.get(), batch.pcm.data(), batch.n.data(), 0, nullptr),
              SORNAK_STATUS_INVALID_ARGUMENT);
    // A prompt the request cannot have refuses the call, with no results.
    sornak_run_params p = defaults();
    p.task = SORNAK_TASK_TRANSLATE;
    p.target_language = "ko";
    EXPECT_EQ(run_batch_hook(l, batch, &p), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(l.s().batch_results.empty());
    // An abort before the first encode stops the call with no results.
    l.s().abort_callback = [](void *) { return 1; };
    EXPECT_EQ(run_batch_hook(l, batch), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_TRUE(l.s().batch_results.empty());
    l.s().finish_run();
}

}  // namespace
}  // namespace sornak::granite
