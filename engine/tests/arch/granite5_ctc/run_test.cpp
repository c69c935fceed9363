// granite_speech5_ctc runs: the greedy CTC path and its confidences, the whitespace collapsing and
// the one segment of a result; designed heads whose transcript is known through the public calls;
// and, through the descriptor, batches that equal single runs, fall back to single runs (keeping
// the results already there), and stop when the abort callback asks.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "arch/granite5_ctc/ctc.h"
#include "arch/granite5_ctc/model.h"
#include "backend/teardown.h"
#include "decode/batch_loops.h"
#include "model/arch_descriptors.h"
#include "support/cpu_session.h"
#include "support/granite5_ctc_fixture.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::granite5_ctc {
namespace {

using test::Granite5CtcFixture;

// Ids in the fixture's vocabulary: the result test below shows that 2, 7, 3 decodes to "hello
// world" once whitespace is collapsed. Id 0 is kept out of this list because the fixture's head
// uses it as the blank, which the blank-head test forces.
constexpr int32_t kHello = 2, kWorld = 3, kSpace = 7;

// Zeros but for one class per frame at log(weight): that class's softmax probability is
// weight / (weight + classes − 1).
std::vector<float> frames_of(int classes, const std::vector<std::pair<int32_t, double>> & winners) {
    // The logits lie frame after frame, the layout ctc_greedy reads. A weight must be above 1 for
    // its class to win the frame. With 8 classes, {5, 3.0} puts ln 3 at class 5 and 0 at the other
    // seven, so the probability is 3 / (3 + 7) = 0.3.
    std::vector<float> logits;
    for (const auto & [k, weight] : winners) {
        std::vector<float> row(static_cast<size_t>(classes), 0.0f);
        row[static_cast<size_t>(k)] = static_cast<float>(std::log(weight));
        logits.insert(logits.end(), row.begin(), row.end());
    }
    return logits;
}

// One designed logit matrix with the emissions it must give. The ids and confidences run in
// parallel, one entry per emitted token. The frame count is not stored; the test derives it from
// the size of the logits, which therefore has to be a multiple of classes.
struct GreedyCase {
    const char * what;
    int classes;
    int32_t blank;
    std::vector<float> logits;
    std::vector<int32_t> ids;
    std::vector<double> confidences;
};

// The first case reads 5 5 blank 5 7 7 and must give 5, 5, 7. A run is scored by its first frame
// and not by its best: the opening 5 keeps 3/10 although its second frame, of weight 9, would give
// 9/16. The 7 likewise keeps 5/12 from weight 5.
TEST(Granite5CtcDecode, GreedyPathCollapsesRepeatsDropsBlanksAndScoresEachToken) {
    const GreedyCase cases[] = {
        {"repeats across a blank count twice",
         8,
         0,
         frames_of(8, {{5, 3.0}, {5, 9.0}, {0, 4.0}, {5, 13.0}, {7, 5.0}, {7, 2.0}}),
         {5, 5, 7},
         {3.0 / 10.0, 13.0 / 20.0, 5.0 / 12.0}},
        {"the blank winning every frame", 4, 0, frames_of(4, {{0, 2.0}, {0, 5.0}}), {}, {}},
        {"a tie goes to the lower id",
         4,
         0,
         {0.0f, 0.0f, 1.0f, 1.0f},
         {2},
         {std::exp(1.0) / (2.0 * std::exp(1.0) + 2.0)}},
        {"another blank id", 4, 3, frames_of(4, {{3, 2.0}, {0, 3.0}, {3, 2.0}, {0, 3.0}}), {0, 0}, {0.5, 0.5}},
        {"one class", 1, 5, {0.3f, 0.7f}, {0}, {1.0}},
    };
    for (const GreedyCase & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CtcEmission> out;
        // In the first case 48 logits over 8 classes make six frames. The one-class case names
        // blank 5, an id no frame can win, so its two frames form one run of class 0 whose softmax
        // is exactly 1.
        ctc_greedy(c.logits.data(), static_cast<int>(c.logits.size()) / c.classes, c.classes, c.blank, &out);
        ASSERT_EQ(out.size(), c.ids.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.ids[i]);
            EXPECT_NEAR(out[i].confidence, c.confidences[i], 1e-6);
        }
    }
    // The stale entry shows that the output is cleared even when there are no logits to read, so a
    // caller can't mistake an earlier path for the new one.
    std::vector<CtcEmission> out = {{1, 0, 1.0f}};
    ctc_greedy(nullptr, 3, 4, 0, &out);
    EXPECT_TRUE(out.empty());
    const std::vector<float> one = frames_of(4, {{2, 2.0}});
    // Valid logits with a frame count of zero must give nothing either; the count decides, not the
    // pointer.
    ctc_greedy(one.data(), 0, 4, 0, &out);
    EXPECT_TRUE(out.empty());
}

// Tabs, newlines and carriage returns count as whitespace and become a single space. Other control
// bytes such as 0x01 stay, and so do the bytes of UTF-8 letters above 0x7F, which a
// locale-dependent or signed-char test could damage. Text made of whitespace alone becomes empty.
TEST(Granite5CtcDecode, WhitespaceRunsCollapseAndTheEndsAreTrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"  hello\t\n world  ", "hello world"},
        {"\r\nfox", "fox"},
        {"a\x01 b", "a\x01 b"},
        {"caf\xC3\xA9  ol\xC3\xA9", "caf\xC3\xA9 ol\xC3\xA9"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto & [raw, text] : cases) EXPECT_EQ(collapse_whitespace(raw), text) << raw;
}

test::CpuSession open(const Granite5CtcFixture & f) {
    return test::open_cpu_session([&](const std::string & path) { f.write(path); });
}

// Needs a session that opened: a null pointer or another session type would make the cast yield
// null, which is dereferenced here. The tests assert the session before they call this.
Granite5CtcSession & session_of(const test::CpuSession & o) {
    return *dynamic_cast<Granite5CtcSession *>(o.session.get());
}

TEST(Granite5CtcDecode, ResultHoldsTokensTextsAndOneSegment) {
    const test::CpuSession o = open(Granite5CtcFixture{});
    ASSERT_NE(o.session, nullptr);
    Granite5CtcSession & s = session_of(o);
    const Tokenizer & vocab = *o.model->tokenizer();

    // The emissions are made by hand, so the expected values don't depend on the encoder. The last
    // argument is the clip's length in milliseconds, and it comes back as the end of the one
    // segment.
    assemble_result(s, vocab, {{kHello, 0, 0.5f}, {kSpace, 3, 0.25f}, {kWorld, 4, 0.75f}}, 2500);
    // The raw text is the decoding of all ids in one call, with its whitespace as the tokenizer
    // gives it; text is the collapsed form that the segment repeats.
    EXPECT_EQ(s.raw_text, vocab.decode(std::vector<int32_t>{kHello, kSpace, kWorld}.data(), 3));
    EXPECT_EQ(s.text, "hello world");
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].id, kHello);
    EXPECT_EQ(s.tokens[0].text, vocab.decode(&kHello, 1));
    EXPECT_FLOAT_EQ(s.tokens[2].confidence, 0.75f);
    // Without timestamps a token belongs to no word, marked by -1, and its times stay at 0
    // although the emissions came from different frames.
    EXPECT_EQ(s.tokens[1].word, -1);
    EXPECT_EQ(s.tokens[1].t1_ms, 0);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "hello world");
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    EXPECT_EQ(s.segments[0].t1_ms, 2500);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_EQ(s.segments[0].n_words, 0);
    EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(s.has_result, 1);

    // Reusing the session shows that a second assembly replaces the first. No emissions means no
    // segment at all, not one empty segment, but has_result stays 1: silence is a valid result.
    assemble_result(s, vocab, {}, 2500);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.raw_text, "");
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_NONE);
}

TEST(Granite5CtcRun, ForcedHeadGivesItsWordThroughThePublicCalls) {
    Granite5CtcFixture f;
    // With one class winning every frame the whole clip is a single run, so 2.5 s of tone must
    // collapse to one token however many frames the encoder makes.
    f.force_class(kHello);
    const test::CpuSession o = open(f);
    ASSERT_NE(o.session, nullptr);
    const std::vector<float> pcm = test::test_tone(40000);  // 2.5 s
    ASSERT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(o.session.get()), "hello");
    EXPECT_EQ(sornak_returned_timestamp_kind(o.session.get()), SORNAK_TIMESTAMPS_NONE);
    ASSERT_EQ(sornak_n_tokens(o.session.get()), 1);
    sornak_token token;
    sornak_token_init(&token);
    ASSERT_EQ(sornak_get_token(o.session.get(), 0, &token), SORNAK_STATUS_OK);
    EXPECT_EQ(token.id, kHello);
    // The expected value is the softmax of one class at 5 and seven at 0: 148.41 / 155.41, about
    // 0.955.
    EXPECT_NEAR(token.confidence, std::exp(5.0) / (std::exp(5.0) + 7.0), 1e-5);
    ASSERT_EQ(sornak_n_segments(o.session.get()), 1);
    sornak_segment seg;
    sornak_segment_init(&seg);
    ASSERT_EQ(sornak_get_segment(o.session.get(), 0, &seg), SORNAK_STATUS_OK);
    EXPECT_EQ(seg.t1_ms, 2500);
    EXPECT_EQ(seg.n_tokens, 1);
    EXPECT_EQ(sornak_n_words(o.session.get()), 0);
    EXPECT_EQ(o.session->run_ctx, nullptr);  // the core ended the run

    sornak_run_params params;
    sornak_run_params_init(&params);
    // Word timestamps are refused with their own status, not silently dropped, even on a session
    // that has just run the same clip successfully.
    params.timestamps = SORNAK_TIMESTAMPS_WORD;
    EXPECT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), &params),
              SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS);
}

TEST(Granite5CtcRun, BlankHeadGivesAnEmptyResultAndShortClipsAreRefused) {
    Granite5CtcFixture f;
    // Class 0 is the blank, so every frame is dropped. The run must still succeed, with empty text
    // and no segment.
    f.force_class(0);
    const test::CpuSession o = open(f);
    ASSERT_NE(o.session, nullptr);
    const std::vector<float> pcm = test::test_tone(8000);
    ASSERT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(o.session.get()), "");
    EXPECT_EQ(sornak_n_tokens(o.session.get()), 0);
    EXPECT_EQ(sornak_n_segments(o.session.get()), 0);

    test::LogCapture log;
    // 100 samples at 16 kHz last 0.00625 s, which the message rounds to 0.01. The capture has to
    // exist before the run, or the message would be missed.
    EXPECT_EQ(sornak_run(o.session.get(), pcm.data(), 100, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(
        log.contains("granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short to "
                     "produce an encoder frame."));

    // The callback asks to stop at its first call. The descriptor's run then has to return the
    // aborted status and also set the session's flag, since both are checked.
    session_of(o).abort_callback = [](void *) { return 1; };
    EXPECT_EQ(arch_ops.run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(session_of(o).aborted, 1);
}

// A single run's result through the public call.
UtteranceResult single(const test::CpuSession & o, const std::vector<float> & pcm) {
    // A failed ASSERT returns without a value, which GoogleTest allows only in void functions, so
    // this helper uses EXPECT. The result is captured before the next run on the same session can
    // replace it.
    EXPECT_EQ(sornak_run(o.session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    return capture_batch_result(*o.session, SORNAK_STATUS_OK);
}

// Lays the utterances out as the parallel arrays the descriptor takes. An empty utterance becomes
// a null pointer with count 0. The pointers borrow from the argument, which has to outlive the
// call; the results land in the session's batch_results.
sornak_status run_batch_of(sornak_session * s, const std::vector<std::vector<float>> & utterances) {
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto & u : utterances) {
        pcm.push_back(u.empty() ? nullptr : u.data());
        counts.push_back(static_cast<int>(u.size()));
    }
    const sornak_status st =
        arch_ops.run_batch(s, pcm.data(), counts.data(), static_cast<int>(utterances.size()), nullptr);
    // The descriptor is called directly, so the step that ends a run in the public call is done
    // here, after failed and aborted batches as well.
    s->finish_run();
    return st;
}

// Ids and texts must match exactly, but confidences may differ by 1e-4, as batched arithmetic can
// round differently. The size assertions guard the indexing; when one fails it leaves this helper,
// not the calling test.
void expect_same(const UtteranceResult & got, const UtteranceResult & want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
        EXPECT_NEAR(got.tokens[i].confidence, want.tokens[i].confidence, 1e-4);
    }
    ASSERT_EQ(got.segments.size(), want.segments.size());
    if (!got.segments.empty()) {
        EXPECT_EQ(got.segments[0].t1_ms, want.segments[0].t1_ms);
    }
}

// At 16 kHz these last 500, 350 and 750 ms. The unequal lengths, with the shortest in the middle,
// mean that one utterance's padding or length used for another would show in the comparison.
std::vector<std::vector<float>> utterances() {
    return {test::random_values(8000, 5, 0.3f), test::random_values(5600, 6, 0.3f),
            test::random_values(12000, 7, 0.3f)};
}

TEST(Granite5CtcBatch, BatchedRunEqualsSingleRunsAndAppendsExactlyItsOwnResults) {
    const test::CpuSession o = open(Granite5CtcFixture{});
    ASSERT_NE(o.session, nullptr);
    const auto batch = utterances();
    std::vector<UtteranceResult> want;
    for (const auto & u : batch) want.push_back(single(o, u));
    ASSERT_FALSE(want[2].tokens.empty());  // random weights still say something

    UtteranceResult earlier;
    earlier.text = "earlier";
    // A result is put in place before the batch, so three utterances must leave four entries, with
    // utterance i at i + 1. A batch that cleared or overwrote the list would fail here.
    o.session->batch_results = {earlier};
    ASSERT_EQ(run_batch_of(o.session.get(), batch), SORNAK_STATUS_OK);
    const auto & got = o.session->batch_results;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "earlier");
    for (size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(got[i + 1], want[i]);
    }
}

TEST(Granite5CtcBatch, AnEmptyUtteranceSendsTheBatchOneByOne) {
    const test::CpuSession o = open(Granite5CtcFixture{});
    ASSERT_NE(o.session, nullptr);
    const auto batch = utterances();
    const UtteranceResult first = single(o, batch[0]);
    o.session->batch_results.clear();
    // The batch as a whole succeeds; the empty utterance's failure is recorded in its own entry,
    // so results still line up with the inputs.
    ASSERT_EQ(run_batch_of(o.session.get(), {batch[0], {}}), SORNAK_STATUS_OK);
    ASSERT_EQ(o.session->batch_results.size(), 2u);
    expect_same(o.session->batch_results[0], first);
    EXPECT_EQ(o.session->batch_results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(o.session->batch_results[1].tokens.empty());
}

TEST(Granite5CtcBatch, AFailedBatchedEncoderFallsBackAndKeepsTheResultsAlreadyThere) {
    const test::CpuSession o = open(Granite5CtcFixture{});
    ASSERT_NE(o.session, nullptr);
    UtteranceResult earlier;
    earlier.text = "earlier";
    o.session->batch_results = {earlier};
    test::LogCapture log;
    // From here on graph allocations fail, both for the batched encoder and for the single runs
    // that follow it. That is why the call returns OK while each of the three new entries says out
    // of memory.
    fail_graph_allocations_after(0);
    const sornak_status st = run_batch_of(o.session.get(), utterances());
    // The switch outlives this test's objects, so it is turned off right after the call, before
    // any assertion can return early and leave it on for later tests.
    fail_graph_allocations_after(-1);
    EXPECT_EQ(st, SORNAK_STATUS_OK);
    const auto & got = o.session->batch_results;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "earlier");
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].status, SORNAK_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains("granite5_ctc: encoder graph allocation failed — out of memory."));
}

TEST(Granite5CtcBatch, AbortBeforeTheSecondUtteranceStopsEitherPath) {
    const test::CpuSession o = open(Granite5CtcFixture{});
    ASSERT_NE(o.session, nullptr);
    const auto batch = utterances();
    // Two good utterances take the batched path; the empty third one sends the same pair through
    // the one-by-one path. Both must stop at the same point.
    const std::vector<std::vector<float>> paths[] = {{batch[0], batch[1]}, {batch[0], batch[1], {}}};
    for (const auto & input : paths) {
        SCOPED_TRACE(input.size());
        o.session->batch_results.clear();
        // The first pass leaves this flag at 1, and the check at the end of the second would then
        // hold without an abort.
        o.session->aborted = 0;
        // Stop once the first utterance has its result.
        o.session->abort_user_data = o.session.get();
        // The callback has no captures so that it converts to a plain function pointer, and the
        // session reaches it through abort_user_data. It answers 0 until a result is stored, so
        // the first utterance is kept and the second never gets an entry.
        o.session->abort_callback = [](void * s) {
            return static_cast<sornak_session *>(s)->batch_results.empty() ? 0 : 1;
        };
        EXPECT_EQ(run_batch_of(o.session.get(), input), SORNAK_STATUS_ABORTED);
        EXPECT_EQ(o.session->batch_results.size(), 1u);
        EXPECT_EQ(o.session->aborted, 1);
    }
}

}  // namespace
}  // namespace sornak::granite5_ctc
