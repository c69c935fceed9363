// The shared decoder of whisper batches, reached through the test seam that lets the CPU stand in
// for a GPU kind (flash attention on): each utterance's result must be the one the single run gives
// it with its own generator seed (the batch seed + its index), whether it was decoded in lock-step
// with the others or handed to the single run (too long for one window, a segment cut off by the
// window end), and whatever decides the decode: the timestamp rules, the temperature ladder, the
// language detected per utterance, the no-speech test, the token budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/run_batch.h"
#include "arch/whisper/run_batch_plan.h"
#include "backend/device_select.h"
#include "graph/graph_fixture.h"
#include "support/cpu_session.h"
#include "support/log_capture.h"
#include "support/whisper_fixture.h"
#include "support/whisper_session.h"

namespace sornak::whisper {
namespace {

using Id = test::WhisperIds;
using Session = test::WhisperSession;
using Adjust = test::WhisperAdjust;
using RunSetup = test::WhisperRunSetup;

// Pieces "a".."t" are ids 0..19.
constexpr int32_t kH = 'h' - 'a', kI = 'i' - 'a';
constexpr int32_t kTs0 = Id::kTimestampBegin;

// The fixture's window is 3200 samples.
constexpr int kLong = 4800;

struct Segment {
    std::string text;
    int64_t t0 = 0, t1 = 0;
    bool operator==(const Segment &) const = default;
};

struct Answer {
    int32_t status = 0;
    std::string text, raw, language;
    int32_t kind = 0;
    std::vector<Segment> segments;
};

void expect_same(const Answer & batched, const Answer & single) {
    EXPECT_EQ(batched.status, single.status);
    EXPECT_EQ(batched.text, single.text);
    EXPECT_EQ(batched.raw, single.raw);
    EXPECT_EQ(batched.language, single.language);
    EXPECT_EQ(batched.kind, single.kind);
    EXPECT_EQ(batched.segments, single.segments);
}

Answer answer_of(const UtteranceResult & r) {
    Answer a{r.status, r.text, r.raw_text, r.language, r.timestamp_kind, {}};
    for (const SegmentEntry & s : r.segments) a.segments.push_back({s.text, s.t0_ms, s.t1_ms});
    return a;
}

// Utterances of a batch: null samples where the count is 0.
struct Batch {
    std::vector<std::vector<float>> pcm;
    std::vector<const float *> samples;
    std::vector<int> counts;

    explicit Batch(const std::vector<int> & lengths) : counts(lengths) {
        for (size_t i = 0; i < lengths.size(); ++i)
            // Each utterance sounds different, so a mixed-up row shows.
            pcm.push_back(lengths[i] > 0 ? test::test_tone(lengths[i], 0.05f + 0.02f * static_cast<float>(i))
                                         : std::vector<float>{});
        for (const auto & p : pcm) samples.push_back(p.empty() ? nullptr : p.data());
    }
    int size() const { return static_cast<int>(counts.size()); }
};

// Utterance i alone through the public run, seeded as the batch seeds it.
Answer single(const Session & l, const Batch & b, int i, const Adjust & adjust) {
    const RunSetup setup(adjust);
    if (!b.samples[static_cast<size_t>(i)]) return {SORNAK_STATUS_INVALID_ARGUMENT, "", "", "", 0, {}};
    sornak_whisper_run_ext ext = setup.ext;
    ext.seed = (setup.ext.seed != 0 ? setup.ext.seed : kDefaultBatchSeed) + static_cast<uint32_t>(i);
    sornak_run_params params = setup.params;
    params.ext = &ext;
    Answer a;
    a.status =
        sornak_run(l.session.get(), b.samples[static_cast<size_t>(i)], b.counts[static_cast<size_t>(i)], &params);
    a.text = sornak_full_text(l.session.get());
    a.raw = sornak_raw_text(l.session.get());
    a.language = sornak_detected_language(l.session.get());
    a.kind = sornak_returned_timestamp_kind(l.session.get());
    for (int k = 0; k < sornak_n_segments(l.session.get()); ++k) {
        sornak_segment s;
        sornak_segment_init(&s);
        EXPECT_EQ(sornak_get_segment(l.session.get(), k, &s), SORNAK_STATUS_OK);
        a.segments.push_back({s.text, s.t0_ms, s.t1_ms});
    }
    return a;
}

// The batch through the hook on a GPU kind; the results in input order.
std::vector<Answer> batched(const Session & l, const Batch & b, const Adjust & adjust,
                            sornak_status expected = SORNAK_STATUS_OK) {
    l.m().backends.primary_kind = kBackendVulkan;
    const RunSetup setup(adjust);
    l.s().batch_results.clear();
    EXPECT_EQ(whisper_run_batch(l.session.get(), b.samples.data(), b.counts.data(), b.size(), &setup.params), expected);
    std::vector<Answer> out;
    for (const UtteranceResult & r : l.s().batch_results) out.push_back(answer_of(r));
    return out;
}

// Each utterance of the batch as the single run answers it; whether the shared decoder ran is
// told by the cache it leaves: one sequence per utterance (the single run makes one of its own).
std::vector<Answer> expect_batch_equals_single(const Session & l, const Batch & b, const Adjust & adjust,
                                               bool all_shared) {
    const std::vector<Answer> got = batched(l, b, adjust);
    if (all_shared) {
        EXPECT_EQ(l.s().kv.batch, b.size());
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(b.size()));
    if (got.size() != static_cast<size_t>(b.size())) return got;
    for (int i = 0; i < b.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        expect_same(got[static_cast<size_t>(i)], single(l, b, i, adjust));
    }
    return got;
}

const Adjust kGreedy = [](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.temperature_increment = 0.0f; };

TEST(WhisperBatch, ForcedDecodesEqualTheSingleRunsWithAndWithoutTimestamps) {
    // Without timestamps the prompt ends on no-timestamps, with them on the task token; both
    // lead to <|0.00|> h i <|0.10|> (timestamps) or h i (none), then the end token.
    const std::map<int32_t, int32_t> next = {{Id::kNoTimestamps, kH}, {Id::kTranscribe, kTs0},   {kTs0, kH}, {kH, kI},
                                             {kI, kTs0 + 5},          {kTs0 + 5, Id::kEndOfText}};
    const Session l = test::open_forced_whisper(next);
    ASSERT_TRUE(l.session);
    struct Case {
        const char * label;
        std::vector<int> lengths;
        Adjust adjust;
        bool all_shared;
    };
    const Adjust segments = [](sornak_run_params & p, sornak_whisper_run_ext &) {
        p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
    };
    const std::vector<Case> cases = {
        {"greedy, no timestamps", {800, 1600, 3200}, kGreedy, true},
        {"greedy, segment timestamps", {800, 1600, 3200}, segments, true},
        {"auto timestamps, null and long utterances",
         {1600, 0, kLong},
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.timestamps = SORNAK_TIMESTAMPS_AUTO; },
         false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Batch b(c.lengths);
        expect_batch_equals_single(l, b, c.adjust, c.all_shared);
    }
    const std::vector<Answer> got = batched(l, Batch({800, 0, kLong}), segments);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "hi");
    ASSERT_EQ(got[0].segments.size(), 1u);
    EXPECT_EQ(got[0].segments[0], (Segment{"hi", 0, 100}));
    EXPECT_EQ(got[1].status, SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(got[2].text, "hihi");  // two windows
}

TEST(WhisperBatch, RandomDecodersEqualTheSingleRunsWithWindowGrowth) {
    // Attention, cross-attention and every window of the step graph matter here: the decoder
    // runs on to its token budget, past windows of 64, 128 and 256 positions.
    test::WhisperFixture f;
    f.max_target_positions = 300;
    f.seed = 11;
    const Session l = test::open_whisper(f);
    ASSERT_TRUE(l.session);
    const Batch b({800, 2000, 3200});
    test::LogCapture log;
    expect_batch_equals_single(l, b, kGreedy, false);
    {
        // Greedy: an utterance handed to the single run draws from the caller's seed, not its own.
        SCOPED_TRACE("segment timestamps");
        expect_batch_equals_single(
            l, b,
            [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
                p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
                ext.temperature_increment = 0.0f;
            },
            false);
    }
    // Decoded together, each ending on the budget.
    EXPECT_TRUE(log.contains("2 whisper run_batch: utterance 0 output truncated"));
    EXPECT_TRUE(log.contains("2 whisper run_batch: utterance 1 output truncated"));
    {
        SCOPED_TRACE("language detected per utterance");
        const std::vector<Answer> detected = expect_batch_equals_single(
            l, b,
            [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
                p.language = nullptr;
                ext.temperature_increment = 0.0f;
            },
            false);
        for (const Answer & a : detected) EXPECT_NE(a.language, "");
    }
    const std::vector<Answer> got = batched(l, b, kGreedy);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].raw, got[1].raw);
}

TEST(WhisperBatch, TheTemperatureLadderFallsBackAsTheSingleRunDoes) {
    // "hi" forever compresses far beyond the threshold at every temperature, so each utterance
    // keeps its attempt at 1.0. Any other token leads back to "h", so what the hotter draws add
    // stays text: what each row draws shows in its transcript, and rows drawing from one
    // generator would read the same.
    std::map<int32_t, int32_t> next = {{Id::kNoTimestamps, kH}, {kH, kI}};
    for (int32_t id = 0; id < Id::kVocab; ++id) next.emplace(id, kH);
    const Session l = test::open_forced_whisper(next);
    ASSERT_TRUE(l.session);
    const Batch b({1600, 3200});
    for (const uint32_t seed : {7u, 0u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Adjust ladder = [seed](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.seed = seed; };
        expect_batch_equals_single(l, b, ladder, true);
        const std::vector<Answer> first = batched(l, b, ladder), again = batched(l, b, ladder);
        ASSERT_EQ(first.size(), 2u);
        ASSERT_EQ(again.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(first[i].text, again[i].text);
            EXPECT_EQ(first[i].status, again[i].status);
        }
        EXPECT_NE(first[0].text, first[1].text);
    }
}

TEST(WhisperBatch, SilenceAndTheTokenBudget) {
    struct Case {
        const char * label;
        std::map<int32_t, int32_t> next;
        Adjust adjust;
        Answer expected;
    };
    std::string loop;
    for (int i = 0; i < 128; ++i) loop += "hi";
    const std::vector<Case> cases = {
        {"the start of transcript answers no-speech, no attempt is probable enough",
         {{Id::kStartOfTranscript, Id::kNoSpeech}, {Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}},
         [](sornak_run_params &, sornak_whisper_run_ext & ext) { ext.logprob_threshold = 0.0f; },
         {SORNAK_STATUS_OK, "", "", "", SORNAK_TIMESTAMPS_NONE, {{"", 0, 0}}}},
        {"never the end token",
         {{Id::kNoTimestamps, kH}, {kH, kI}, {kI, kH}},
         kGreedy,
         {SORNAK_STATUS_OUTPUT_TRUNCATED, loop, loop, "", SORNAK_TIMESTAMPS_NONE, {{loop, 0, 0}}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Session l = test::open_forced_whisper(c.next);
        ASSERT_TRUE(l.session);
        const Batch b({1600, 2400});
        test::LogCapture log;
        const std::vector<Answer> got = batched(l, b, c.adjust);
        ASSERT_EQ(got.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            expect_same(got[static_cast<size_t>(i)], c.expected);
            expect_same(got[static_cast<size_t>(i)], single(l, b, i, c.adjust));
        }
        EXPECT_EQ(log.contains("2 whisper run_batch: utterance 1 output truncated"),
                  c.expected.status == SORNAK_STATUS_OUTPUT_TRUNCATED);
    }
}

TEST(WhisperBatch, EachUtteranceDetectsItsLanguage) {
    const Session l = test::open_forced_whisper(
        {{Id::kStartOfTranscript, Id::kDe}, {Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    const Batch b({1600, 3200, kLong});
    const Adjust open = [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
        p.language = nullptr;
        ext.temperature_increment = 0.0f;
    };
    expect_batch_equals_single(l, b, open, false);
    const std::vector<Answer> got = batched(l, b, open);
    ASSERT_EQ(got.size(), 3u);
    for (const Answer & a : got) EXPECT_EQ(a.language, "de");
    // A language given is used as it is: nothing is detected.
    for (const Answer & a : batched(l, b, kGreedy)) {
        EXPECT_EQ(a.language, "");
        EXPECT_EQ(a.status, SORNAK_STATUS_OK);
    }
}

TEST(WhisperBatch, ASegmentCutOffByTheWindowEndIsLeftToTheSingleRun) {
    // <|0.00|> h <|0.04|> <|0.06|> i: the window moves to 0.04 s, and the single run decodes the
    // rest again from there, window after window.
    const Session l = test::open_forced_whisper({{Id::kTranscribe, kTs0},
                                                 {kTs0, kH},
                                                 {kH, kTs0 + 2},
                                                 {kTs0 + 2, kTs0 + 3},
                                                 {kTs0 + 3, kI},
                                                 {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    const Adjust segments = [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
        p.timestamps = SORNAK_TIMESTAMPS_SEGMENT;
        ext.temperature_increment = 0.0f;
    };
    const Batch b({1600, 3200});
    expect_batch_equals_single(l, b, segments, false);
    const std::vector<Answer> got = batched(l, b, segments);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GT(got[0].segments.size(), 1u);
}

// What the single run refuses, each utterance of a batch is refused with (the shared decoder never
// sees it): a caller's token outside the vocabulary would otherwise reach the embedding lookup.
TEST(WhisperBatch, WhatTheSingleRunRefusesEachUtteranceIsRefused) {
    const Session l = test::open_forced_whisper({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    struct Case {
        const char * label;
        Adjust adjust;
    };
    const std::vector<Case> cases = {
        {"prompt token outside the vocabulary",
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             static const int32_t ids[] = {3, 4000};
             ext.prompt_tokens = ids;
             ext.n_prompt_tokens = 2;
         }},
        {"prompt led by the start-of-previous token",
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             static const int32_t ids[] = {Id::kStartOfPrev, 3};
             ext.prompt_tokens = ids;
             ext.n_prompt_tokens = 2;
         }},
        {"language outside the model's table",
         [](sornak_run_params & p, sornak_whisper_run_ext &) { p.language = "xx"; }},
    };
    const Batch b({1600, 3200});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Answer> got = batched(l, b, c.adjust);
        ASSERT_EQ(got.size(), 2u);
        for (const Answer & a : got) {
            EXPECT_EQ(a.status, SORNAK_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(a.text, "");
        }
    }
    // A prompt inside the vocabulary is decoded in lock-step, as the single run decodes it.
    expect_batch_equals_single(
        l, b,
        [](sornak_run_params &, sornak_whisper_run_ext & ext) {
            static const int32_t ids[] = {3, 4};
            ext.prompt_tokens = ids;
            ext.n_prompt_tokens = 2;
        },
        true);
}

TEST(WhisperBatch, AnAbortEndsTheCallWithoutResults) {
    const Session l = test::open_forced_whisper({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    // Questions asked: one before each of the two encoders, one before each of the 4 prompt
    // positions and each step of the pass, then before the single run of the long utterance.
    struct Case {
        const char * label;
        int answer_at;
    };
    const std::vector<Case> cases = {
        {"before the first encoder", 1}, {"before the second encoder", 2}, {"during the prompt", 4},
        {"during the steps", 8},         {"before the single run", 10},
    };
    const Batch b({1600, 3200, kLong});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        struct Counter {
            int asked = 0, answer_at = 0;
        } counter{0, c.answer_at};
        l.s().aborted = 0;
        l.s().abort_user_data = &counter;
        l.s().abort_callback = [](void * data) {
            auto * k = static_cast<Counter *>(data);
            return ++k->asked >= k->answer_at ? 1 : 0;
        };
        EXPECT_TRUE(batched(l, b, kGreedy, SORNAK_STATUS_ABORTED).empty());
        EXPECT_EQ(l.s().aborted, 1);
        EXPECT_EQ(counter.asked, c.answer_at);
    }
    l.s().abort_callback = nullptr;
    l.s().aborted = 0;
    const std::vector<Answer> got = batched(l, b, kGreedy);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].text, "hihi");
}

// The prompt before the start of transcript is shared by the sequences of a batch; a transcript
// prefix, which the shared decoder cannot force, hands the batch to the single run. The decoder
// answers "e" instead of "h" when the byte-level space came before the start sequence, and "e"
// after the prefix's last token, so each answer shows whether the prompt or prefix was applied.
TEST(WhisperBatch, PromptedBatchesEqualTheSingleRuns) {
    constexpr int32_t kE = 'e' - 'a';
    const Session l = test::open_forced_whisper(
        {{Id::kNoTimestamps, kH}, {kH, Id::kEndOfText}, {kI, kE}, {kE, Id::kEndOfText}}, [](test::WhisperFixture & f) {
            f.encodes_text = true;
            f.force_when_seen(Id::kSpace, Id::kNoTimestamps, kE);
        });
    ASSERT_TRUE(l.session);
    static const char * const kTerms[] = {"ab"};
    struct Case {
        const char * label;
        Adjust adjust;
        bool all_shared;
    };
    const std::vector<Case> cases = {
        {"initial prompt",
         [](sornak_run_params &, sornak_whisper_run_ext & ext) {
             ext.temperature_increment = 0.0f;
             ext.initial_prompt = " pa ";
         },
         true},
        {"glossary",
         [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
             ext.temperature_increment = 0.0f;
             p.vocabulary = kTerms;
             p.n_vocabulary = 1;
             p.prompt = "c";
         },
         true},
        {"transcript prefix",
         [](sornak_run_params & p, sornak_whisper_run_ext & ext) {
             ext.temperature_increment = 0.0f;
             p.transcript_prefix = "hi";
         },
         false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Answer> got = expect_batch_equals_single(l, Batch({1600, 0, 2400}), c.adjust, c.all_shared);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].text, "e");
        EXPECT_EQ(got[2].text, "e");
    }
}

TEST(WhisperBatch, ThePerfLineCountsSharedAndSingleRuns) {
    const Session l = test::open_forced_whisper({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    // The switch is read at every call.
    const test::ScopedEnv perf("SORNAK_PERF_DEBUG", "1");
    test::LogCapture log;
    ASSERT_EQ(batched(l, Batch({1600, 0, 3200, kLong}), kGreedy).size(), 4u);
    EXPECT_TRUE(
        log.contains("4 whisper run_batch: n=4 batched=2 serial=1 tiers=1 want_ts=0 T_enc_max=10 kv_window=64 "
                     "(cap 300) prompt=4\n  mel="));
}

}  // namespace
}  // namespace sornak::whisper
