// Whisper runs through the public run call on a fixture whose decoder is designed to answer a
// chosen successor after each token, so that each way a window's decode ends is reached with its
// exact text, result and status: the end token, the token budget (reported as a truncation with
// the text kept), and an abort between windows (the windows already kept stay the result).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/model.h"
#include "arch/whisper/run_batch.h"
#include "arch/whisper/session.h"
#include "backend/device_select.h"
#include "support/cpu_session.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/whisper_fixture.h"
#include "support/whisper_session.h"

namespace sornak::whisper {
namespace {

using Id = test::WhisperIds;

// Pieces "a".."t" are ids 0..19.
constexpr int32_t kH = 'h' - 'a', kI = 'i' - 'a';

using Session = test::WhisperSession;
using Adjust = test::WhisperAdjust;
using RunSetup = test::WhisperRunSetup;

// The map reads as token to successor: no-timestamps to "h", "h" to "i", "i" to the end token
// makes the decoder write "hi" and stop. The chains in these tests either reach the end token or
// loop.
Session open_forced(const std::map<int32_t, int32_t> & next) { return test::open_forced_whisper(next); }

// The tone and the parameters are made anew for each call and are gone when it returns, so what a
// test inspects afterwards is read from the session.
sornak_status run(const Session & l, int n_samples, const Adjust & adjust = {}) {
    const RunSetup setup(adjust);
    const std::vector<float> pcm = test::test_tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, &setup.params);
}

// With an increment of zero there is no higher temperature to retry at, so text and status are
// those of the one attempt at the starting temperature. A looping chain needs this to show its own
// ending; under the default ladder the same loop falls back five times.
const Adjust kNoFallback = [](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.temperature_increment = 0.0f; };

std::vector<sornak_segment> segments(const Session & l) {
    std::vector<sornak_segment> out(static_cast<size_t>(sornak_n_segments(l.session.get())));
    for (size_t i = 0; i < out.size(); ++i) {
        sornak_segment_init(&out[i]);
        // ASSERT_EQ leaves the function without a value and so cannot be used where a vector is
        // returned; EXPECT_EQ records the failure and the loop goes on.
        EXPECT_EQ(sornak_get_segment(l.session.get(), static_cast<int>(i), &out[i]), SORNAK_STATUS_OK);
    }
    return out;
}

TEST(WhisperRun, ShortFormEndsOnTheEndToken) {
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    // A frame is 160 samples, so 1600 samples are 10 frames, half of the fixture's window of 20:
    // one window, padded.
    ASSERT_EQ(run(l, 1600), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi");
    EXPECT_STREQ(sornak_raw_text(l.session.get()), "hi");
    EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_NONE);
    EXPECT_EQ(l.s().truncated, 0);
    const std::vector<sornak_segment> segs = segments(l);
    // Without timestamps the whole text is a single segment whose times both stay 0; the window's
    // 200 ms show up in the trace, not in the segment.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_STREQ(segs[0].text, "hi");
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 0);
    ASSERT_EQ(l.s().traces.size(), 1u);
    const sornak_whisper_chunk_trace & t = l.s().traces[0];
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.end_ms, 200);  // the padded window of 20 frames
    EXPECT_EQ(t.n_fallbacks, 0);
    EXPECT_FALSE(t.silence);
    EXPECT_EQ(t.temperature, 0.0f);
    // Whisper's customary threshold for the average log probability is -1; staying above it fits
    // the zero fallbacks checked above.
    EXPECT_GT(t.avg_logprob, -1.0f);
    // Two tokens were decoded, but a run without timestamps lists neither words nor tokens.
    EXPECT_EQ(sornak_n_words(l.session.get()), 0);
    EXPECT_EQ(sornak_n_tokens(l.session.get()), 0);
}

TEST(WhisperRun, AnAttemptEndingOnItsBudgetIsReportedAsTruncatedWithItsText) {
    // "hi" forever: never the end token, so the attempt stops after its 256 recorded tokens.
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, kH}});
    ASSERT_TRUE(l.session);
    // The capture has to exist before the run, because the truncation warning is logged while the
    // run is going on.
    test::LogCapture log;
    ASSERT_EQ(run(l, 1600, kNoFallback), SORNAK_STATUS_OUTPUT_TRUNCATED);
    std::string expected;
    // Each token is one letter, so 256 tokens make 128 copies of "hi" with no half pair left at
    // the cut.
    for (int i = 0; i < 128; ++i) expected += "hi";
    EXPECT_EQ(sornak_full_text(l.session.get()), expected);
    // The truncated status comes with a usable result: has_result and truncated are both set, so a
    // caller may still read the text and its one segment.
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(sornak_n_segments(l.session.get()), 1);
    EXPECT_TRUE(
        log.contains("2 whisper run: output truncated — a window's decode reached its token budget before "
                     "end-of-text; transcript may be incomplete."));
}

TEST(WhisperRun, LongFormKeepsEveryWindowAndAnAbortKeepsThoseDecoded) {
    const std::map<int32_t, int32_t> next = {{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}};
    // 4800 samples: 30 frames, a full window of 20 and a last one of 10.
    {
        const Session l = open_forced(next);
        ASSERT_TRUE(l.session);
        ASSERT_EQ(run(l, 4800), SORNAK_STATUS_OK);
        // Each window decodes the chain from its own start and gives "hi"; the texts are joined
        // without a space because the pieces carry none.
        EXPECT_STREQ(sornak_full_text(l.session.get()), "hihi");
        ASSERT_EQ(l.s().traces.size(), 2u);
        // The second window starts after 20 frames of 10 ms, at 200 ms, and ends with the audio at
        // 300 ms rather than at a full window's 400 ms.
        EXPECT_EQ(l.s().traces[1].start_ms, 200);
        EXPECT_EQ(l.s().traces[1].end_ms, 300);
    }
    // The callback below reads the session's traces, so a new session is opened that holds none
    // from the run above.
    const Session l = open_forced(next);
    ASSERT_TRUE(l.session);
    // Refuses once the first window is kept: at the second window's start.
    l.s().abort_user_data = &l.s();
    // The session is its own user data, which lets a lambda without captures look at the kept
    // windows. While traces is empty it answers 0 and the first window is decoded; once that
    // window's trace is stored it answers 1, before the second window can add text.
    l.s().abort_callback = [](void * s) { return static_cast<WhisperSession *>(s)->traces.empty() ? 0 : 1; };
    ASSERT_EQ(run(l, 4800), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    // An abort does not clear what was finished: aborted and has_result are set together, and the
    // text, the trace and the segment are those of the first window.
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi");
    EXPECT_EQ(l.s().traces.size(), 1u);
    ASSERT_EQ(segments(l).size(), 1u);
}

TEST(WhisperRun, WhenEveryTemperatureFailsTheLastAttemptIsKept) {
    // A loop compresses far beyond the threshold at every temperature of the default ladder.
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, kH}});
    ASSERT_TRUE(l.session);
    const sornak_status st = run(l, 1600);
    // Above temperature zero the tokens are sampled, so the last attempt may leave the loop and
    // reach the end token or may run into its budget. Both statuses are accepted, and the text is
    // checked only for not being empty.
    EXPECT_TRUE(st == SORNAK_STATUS_OK || st == SORNAK_STATUS_OUTPUT_TRUNCATED) << st;
    ASSERT_EQ(l.s().traces.size(), 1u);
    // The ladder starts at 0 and reaches 1.0 in five steps of 0.2: six attempts, the first of
    // which is no fallback.
    EXPECT_EQ(l.s().traces[0].n_fallbacks, 5);
    EXPECT_FLOAT_EQ(l.s().traces[0].temperature, 1.0f);
    EXPECT_NE(std::string(sornak_full_text(l.session.get())), "");
}

TEST(WhisperRun, SilentWindowsLeaveNoText) {
    // The start of transcript answers no-speech, and no attempt is probable enough.
    const Session l =
        open_forced({{Id::kStartOfTranscript, Id::kNoSpeech}, {Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    // Whisper takes a window as silent when the no-speech probability is high and the average log
    // probability is under its threshold. That average cannot exceed 0, so a threshold of 0 keeps
    // the confidently decoded "hi" from overruling the no-speech answer.
    ASSERT_EQ(run(l, 4800, [](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.logprob_threshold = 0.0f; }),
              SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "");
    ASSERT_EQ(l.s().traces.size(), 2u);
    for (const sornak_whisper_chunk_trace & t : l.s().traces) {
        EXPECT_TRUE(t.silence);
        EXPECT_GT(t.no_speech_prob, 0.6f);
        // Silence settles the window at the first attempt: although the log probability misses its
        // threshold, no higher temperature is tried.
        EXPECT_EQ(t.n_fallbacks, 0);
    }
    // A silent window is still passed over in full, so the second one starts at 200 ms as it would
    // after speech.
    EXPECT_EQ(l.s().traces[1].start_ms, 200);
    const std::vector<sornak_segment> segs = segments(l);
    // The result of an all-silent run is one segment with empty text, not an empty list.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_STREQ(segs[0].text, "");
}

TEST(WhisperRun, WithoutALanguageTheFirstWindowDetectsIt) {
    const std::map<int32_t, int32_t> next = {
        {Id::kStartOfTranscript, Id::kDe}, {Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}};
    const Session l = open_forced(next);
    ASSERT_TRUE(l.session);
    // Null asks for detection, which reads the language from the token answered after the start of
    // transcript, here the one for "de". The run at the end of this test leaves the setup's
    // language in place, and the same successor is then not consulted for a language.
    ASSERT_EQ(run(l, 4800, [](sornak_run_params & p, sornak_whisper_run_ext &) { p.language = nullptr; }),
              SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_detected_language(l.session.get()), "de");
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hihi");
    // A language given is used as it is: nothing is detected.
    ASSERT_EQ(run(l, 1600), SORNAK_STATUS_OK);
    // This is the same session as before, so the empty string also shows that the "de" of the
    // earlier run does not linger.
    EXPECT_STREQ(sornak_detected_language(l.session.get()), "");
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi");
}

TEST(WhisperRun, TimestampTokensCutTimedSegments) {
    // Without no-timestamps the prompt ends on the task token: <|0.00|> h i <|0.10|> end.
    constexpr int32_t kTs0 = Id::kTimestampBegin, kTs5 = Id::kTimestampBegin + 5;
    const Session l = open_forced({{Id::kTranscribe, kTs0}, {kTs0, kH}, {kH, kI}, {kI, kTs5}, {kTs5, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    ASSERT_EQ(
        run(l, 1600, [](sornak_run_params & p, sornak_whisper_run_ext &) { p.timestamps = SORNAK_TIMESTAMPS_SEGMENT; }),
        SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_SEGMENT);
    const std::vector<sornak_segment> segs = segments(l);
    ASSERT_GE(segs.size(), 1u);
    EXPECT_STREQ(segs[0].text, "hi");
    EXPECT_EQ(segs[0].t0_ms, 0);
    // Timestamp tokens step by 20 ms, so the fifth after the first stands for 100 ms, not for the
    // window's end at 200 ms.
    EXPECT_EQ(segs[0].t1_ms, 100);
}

TEST(WhisperRun, PerfReportCountsEveryPass) {
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    // The variable is set for an isolated run, whose body reports through its exit code: 2 for a
    // failed run, 3 for missing or different counts, 4 for no step line, 0 when both lines were
    // found.
    const auto r = test::run_isolated({{"SORNAK_PERF_DEBUG", "cpu"}}, [&] {
        test::LogCapture log;
        if (run(l, 4800) != SORNAK_STATUS_OK) return 2;
        // Two windows, each a prompt pass and a step for each of its two tokens.
        if (!log.contains("4 [whisper-perf] chunks=2  encs=2  crosses=2  prompts=2  steps=4")) return 3;
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test; whatever follows "suppress=" is left open.
        for (const std::string & line : log.lines)
            if (line.rfind("4 [whisper-perf] step   cpu  suppress=", 0) == 0) return 0;
        return 4;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(WhisperRun, OneStepGraphPerAttemptGivesTheSameResultAsAGraphPerStep) {
    // A GPU kind on the CPU back end takes the one-graph path with the same arithmetic.
    for (const bool loop : {false, true}) {
        // The two chains cover both ways an attempt stops: on the end token after two letters, and
        // on the budget after 256, which takes the single graph through a full attempt.
        const std::map<int32_t, int32_t> next = {{Id::kNoTimestamps, kH}, {kH, kI}, {kI, loop ? kH : Id::kEndOfText}};
        std::vector<std::string> texts;
        std::vector<sornak_status> statuses;
        for (const BackendKind kind : {kBackendCpu, kBackendVulkan}) {
            const Session l = open_forced(next);
            ASSERT_TRUE(l.session);
            // The kind is changed after the session is open, so both rounds load in the same way
            // and differ only in the path the run takes.
            dynamic_cast<WhisperModel *>(l.model.get())->backends.primary_kind = kind;
            statuses.push_back(run(l, 1600, kNoFallback));
            texts.emplace_back(sornak_full_text(l.session.get()));
        }
        EXPECT_EQ(statuses[0], loop ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK);
        EXPECT_EQ(statuses[1], statuses[0]);
        EXPECT_EQ(texts[1], texts[0]);
        EXPECT_EQ(texts[0].size(), loop ? 256u : 2u);
    }
}

TEST(WhisperRun, RefusalsBeforeDecoding) {
    // A run that got past the checks would end at once and succeed, so a missing refusal shows in
    // the status.
    const Session l = open_forced({{Id::kNoTimestamps, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    struct Case {
        const char * label;
        Adjust adjust;
        sornak_status status;
    };
    const std::vector<Case> cases = {
        {"language outside the model's list",
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.language = "xx"; },
         SORNAK_STATUS_UNSUPPORTED_LANGUAGE},
        {"prompt token outside the vocabulary",
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             // The extension holds a pointer to the ids, and the lambda has returned before the
             // run reads them, so the array must be static. Id 3 is an ordinary piece; 4000 is the
             // one that causes the refusal.
             static const int32_t ids[] = {3, 4000};
             ext.prompt_tokens = ids;
             ext.n_prompt_tokens = 2;
         },
         SORNAK_STATUS_INVALID_ARGUMENT},
        {"word timestamps",
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.timestamps = SORNAK_TIMESTAMPS_WORD; },
         SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS},
    };
    // The cases share one session, so has_result staying 0 also shows that no refusal leaves a
    // result behind for the next.
    for (const Case & c : cases) {
        EXPECT_EQ(run(l, 1600, c.adjust), c.status) << c.label;
        EXPECT_EQ(l.s().has_result, 0) << c.label;
    }
}

// One result per utterance in input order, each what the single run gives; an utterance without
// samples gets status 1 and the others go on. A GPU kind (the CPU standing in for one) gives the
// same results. So does a transcript prefix: the fixture's tokenizer cannot encode text, so the
// single run refuses it, and each utterance of the batch must too (a decoder that ignored the
// prefix would answer "hi").
TEST(WhisperRun, BatchedResultsEqualSerialOnes) {
    const std::map<int32_t, int32_t> next = {{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}};
    // This adjustment takes the place of kNoFallback instead of adding to it, so it has to set the
    // zero increment itself.
    const Adjust with_prefix = [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
        ext.temperature_increment = 0.0f;
        p.transcript_prefix = "h";
    };
    // The first utterance fills one window and the last needs two, so the batch holds utterances
    // that finish after different numbers of windows.
    const std::vector<float> a = test::test_tone(1600), c = test::test_tone(4800);
    const float * samples[] = {a.data(), nullptr, c.data()};
    const int counts[] = {1600, 0, 4800};
    for (const bool prefix : {false, true}) {
        // On the CPU kind a batch goes through the single run; on the GPU kind, without a prefix,
        // it takes the shared decoder. Running both kinds compares each path with the serial
        // results.
        for (const BackendKind kind : {kBackendCpu, kBackendVulkan}) {
            SCOPED_TRACE(std::string(prefix ? "prefix " : "") + (kind == kBackendCpu ? "cpu" : "gpu kind"));
            const Session l = open_forced(next);
            ASSERT_TRUE(l.session);
            dynamic_cast<WhisperModel *>(l.model.get())->backends.primary_kind = kind;
            const Adjust & adjust = prefix ? with_prefix : kNoFallback;
            std::vector<sornak_status> statuses;
            std::vector<std::string> texts, raws;
            for (const int n : {1600, 4800}) {
                statuses.push_back(run(l, n, adjust));
                // The text is copied into a string before the next run on this session replaces
                // the result.
                texts.emplace_back(sornak_full_text(l.session.get()));
                raws.emplace_back(sornak_raw_text(l.session.get()));
            }
            EXPECT_EQ(texts[0], prefix ? "" : "hi");
            EXPECT_EQ(statuses[0] == SORNAK_STATUS_OK, !prefix);
            const RunSetup setup(adjust);
            // The call reports on the batch as a whole and succeeds even when utterances fail:
            // with the prefix all three are refused, and each refusal stands in that utterance's
            // own status.
            ASSERT_EQ(whisper_run_batch(l.session.get(), samples, counts, 3, &setup.params), SORNAK_STATUS_OK);
            const auto & results = l.s().batch_results;
            ASSERT_EQ(results.size(), 3u);
            EXPECT_EQ(results[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
            // The serial vectors have no entry for the empty utterance in the middle, so batch
            // index 0 maps to 0 and index 2 to 1, which is i / 2.
            for (const size_t i : {size_t{0}, size_t{2}}) {
                EXPECT_EQ(results[i].status, statuses[i / 2]);
                EXPECT_EQ(results[i].text, texts[i / 2]);
                EXPECT_EQ(results[i].raw_text, raws[i / 2]);
            }
        }
    }
}

TEST(WhisperRun, BatchRefusals) {
    const Session l = open_forced({{Id::kNoTimestamps, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    const std::vector<float> a = test::test_tone(1600);
    const float * samples[] = {a.data(), a.data()};
    const int counts[] = {1600, 1600};
    // These three calls each spoil a different argument: the session, the samples and the count.
    EXPECT_EQ(whisper_run_batch(nullptr, samples, counts, 2, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run_batch(l.session.get(), nullptr, counts, 2, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whisper_run_batch(l.session.get(), samples, counts, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    RunSetup setup({});
    // The other arguments are in order here, so the status comes from the extension's size alone.
    setup.ext.struct_size = 79;
    EXPECT_EQ(whisper_run_batch(l.session.get(), samples, counts, 2, &setup.params), SORNAK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_TRUE(l.s().batch_results.empty());
}

// The cases the shared decoder leaves to the single run, on a GPU kind with flash attention.
TEST(WhisperRun, BatchesThatRunSerially) {
    const Session l = open_forced({{Id::kNoTimestamps, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    auto & model = *dynamic_cast<WhisperModel *>(l.model.get());
    // This is the state in which a batch is shared: a GPU kind, with flash attention on from the
    // set-up. The cases and the checks after them each change one thing from here.
    model.backends.primary_kind = kBackendVulkan;
    struct Case {
        const char * label;
        int n;
        Adjust adjust;
        bool serial;
    };
    const std::vector<Case> cases = {
        {"two utterances", 2, {}, false},
        {"one utterance", 1, {}, true},
        {"word timestamps", 2,
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.timestamps = SORNAK_TIMESTAMPS_WORD; }, true},
        {"transcript prefix", 2, [](sornak_run_params & p, sornak_whisper_run_ext &) { p.transcript_prefix = "h"; },
         true},
        {"empty transcript prefix", 2,
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.transcript_prefix = ""; }, false},
        {"prompt for every window without conditioning", 2,
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             ext.prompt_condition = SORNAK_WHISPER_PROMPT_ALL_SEGMENTS;
         },
         true},
        {"prompt for every window with conditioning", 2,
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             // The prompt mode does not force the serial path by itself; it does so when
             // conditioning on previous tokens is off, as in the case before.
             ext.prompt_condition = SORNAK_WHISPER_PROMPT_ALL_SEGMENTS;
             ext.condition_on_prev_tokens = true;
         },
         false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const RunSetup setup(c.adjust);
        // Only the choice of path is asked for; nothing is decoded, which is why word timestamps
        // can appear here although a run refuses them.
        EXPECT_EQ(batch_runs_serially(*l.session, c.n, &setup.params), c.serial);
    }
    // Null parameters count as the defaults, which let two utterances share the decoder.
    EXPECT_FALSE(batch_runs_serially(*l.session, 2, nullptr));
    l.s().flash_decoder = false;
    EXPECT_TRUE(batch_runs_serially(*l.session, 2, nullptr));
    // Flash is switched back on so that the CPU kind is the only reason left for the serial answer
    // below.
    l.s().flash_decoder = true;
    model.backends.primary_kind = kBackendCpu;
    EXPECT_TRUE(batch_runs_serially(*l.session, 2, nullptr));
}

}  // namespace
}  // namespace sornak::whisper
