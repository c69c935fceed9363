// The long-form run: its planning functions on tables and a scripted scan, and a model with a VAD
// head whose segments are transcribed one by one and joined on the recording's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "arch/parakeet/longform_plan.h"
#include "arch/parakeet/session_fixture.h"
#include "arch/parakeet/forced_head.h"
#include "sornak.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

using parakeet::LongformConfig;
using parakeet::LongformSegment;
using parakeet::SpeechInterval;
using sornak::SegmentEntry;
using sornak::TokenEntry;
using sornak::WordEntry;

// Binary-exact seconds so that the boundary cases are exactly on their boundaries.
LongformConfig exact_config() {
    LongformConfig c;
    c.sample_rate = 16000;
    c.frame_seconds = 0.125;
    c.speech_threshold = 0.5f;
    c.min_speech_seconds = 0.25;
    c.min_gap_seconds = 0.25;
    c.max_segment_seconds = 4.0;
    c.min_segment_seconds = 1.0;
    c.min_pause_seconds = 0.5;
    c.scan_block_seconds = 8.0;
    return c;
}

void expect_intervals(const std::vector<SpeechInterval> & got, const std::vector<SpeechInterval> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << i;
        EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << i;
    }
}

TEST(LongformPlan, ConfigWidensStoredFloatsThroughTheirShortText) {
    fastconformer::EncoderHparams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.min_pause_seconds = 0.3f;
    hp.max_segment_seconds = 30.0f;
    const LongformConfig c = parakeet::longform_config(hp);
    EXPECT_EQ(c.min_pause_seconds, 0.3);
    EXPECT_DOUBLE_EQ(c.frame_seconds, 0.08);
    // Exactly one segment's worth stays on the single pass; one more sample does not.
    EXPECT_TRUE(parakeet::fits_one_segment(480000, c));
    EXPECT_FALSE(parakeet::fits_one_segment(480001, c));
}

TEST(LongformPlan, ScanBlocks) {
    struct Case {
        int64_t n;
        double block_seconds;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {485000, 30.0, {477000, 8000}},            // the rest after a full block would be under the tail
        {480000 + 8000, 30.0, {480000, 8000}},     // exactly the tail left
        {480000, 30.0, {480000}},                  // one whole block
        {1000000, 30.0, {480000, 480000, 40000}},  // a long tail stays whole
        {100, 30.0, {100}},
        {0, 30.0, {}},
        {-5, 30.0, {}},
        {8010, 0.0005, {8, 2, 8000}},  // a block setting below the tail still ends
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n);
        LongformConfig cfg = exact_config();
        cfg.scan_block_seconds = c.block_seconds;
        EXPECT_EQ(parakeet::scan_blocks(c.n, cfg), c.want);
    }
}

TEST(LongformPlan, SpeechIntervalsAndSilenceGaps) {
    const LongformConfig cfg = exact_config();  // 0.125 s frames
    struct Case {
        const char * what;
        std::vector<float> probs;
        std::vector<SpeechInterval> want;
    };
    const Case cases[] = {
        {"threshold counts as speech", {0.5f, 0.5f, 0.4f}, {{0.0, 0.25}}},
        {"run to the end closes there", {0.f, 0.9f, 0.9f, 0.9f}, {{0.125, 0.5}}},
        {"a gap under min_gap merges", {1, 1, 0, 1, 1}, {{0.0, 0.625}}},
        {"a gap of exactly min_gap does not", {1, 1, 0, 0, 1, 1}, {{0.0, 0.25}, {0.5, 0.75}}},
        {"exactly min_speech is kept, shorter dropped", {1, 1, 0, 0, 0, 1, 0}, {{0.0, 0.25}}},
        {"no speech", {0.1f, 0.2f}, {}},
        {"no frames", {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        expect_intervals(parakeet::speech_intervals(c.probs.data(), static_cast<int>(c.probs.size()), cfg), c.want);
    }
    EXPECT_TRUE(parakeet::speech_intervals(nullptr, -1, cfg).empty());

    // Pauses of min_pause (0.5 s) count, within 1e-6 (2.5000005 to 3.0); overlapping intervals cover each other.
    std::vector<SpeechInterval> speech = {{3.0, 4.0}, {0.5, 1.0}, {1.2, 2.0}, {1.5, 2.5000005}};
    expect_intervals(parakeet::silence_gaps(speech, cfg, 6.0), {{0.0, 0.5}, {2.5000005, 3.0}, {4.0, 6.0}});
    EXPECT_DOUBLE_EQ(speech.front().start, 0.5);  // sorted in place
    std::vector<SpeechInterval> none;
    expect_intervals(parakeet::silence_gaps(none, cfg, 0.4), {});
    expect_intervals(parakeet::silence_gaps(none, cfg, 2.0), {{0.0, 2.0}});
}

// A recording whose speech is known in advance: the scan answers each block with the scripted
// intervals that overlap it, relative to the block and clipped to it.
struct ScriptedScan {
    std::vector<SpeechInterval> speech;  // seconds on the recording's clock
    std::vector<std::pair<int64_t, int64_t>> calls;
    int fail_at = -1;

    sornak_status operator()(int64_t start, int64_t k, std::vector<SpeechInterval> & out) {
        out.clear();
        if (static_cast<int>(calls.size()) == fail_at) return SORNAK_STATUS_ABORTED;
        calls.emplace_back(start, k);
        const double a = start / 16000.0, b = (start + k) / 16000.0;
        for (const SpeechInterval & i : speech)
            if (i.end > a && i.start < b) out.push_back({std::max(i.start, a) - a, std::min(i.end, b) - a});
        return SORNAK_STATUS_OK;
    }
};

TEST(LongformPlan, SegmentsAreCutAtPausesOnTheScriptedScan) {
    const LongformConfig cfg = exact_config();  // segments of 1 to 4 s, pauses of 0.5 s, 8 s blocks
    constexpr int64_t kRate = 16000;
    struct Case {
        const char * what;
        int64_t n;
        std::vector<SpeechInterval> speech;
        std::vector<LongformSegment> want;
    };
    const Case cases[] = {
        {"fits one segment: no scan", 4 * kRate, {}, {{0, 4 * kRate}}},
        // Pauses at 2.5-3.0 and 3.5-3.8 (too short): cut in the middle of the first.
        {"cut in the last pause wholly inside the range",
         6 * kRate,
         {{0.0, 2.5}, {3.0, 3.5}, {3.8, 6.0}},
         {{0, 44000}, {44000, 52000}}},
        // The only pause runs from 0.2 to 1.4 s: not wholly after 1 s, but its middle (0.8) is not
        // either; so the cut falls at 4 s.
        {"no pause in range: cut at the longest segment",
         6 * kRate,
         {{0.0, 0.2}, {1.4, 6.0}},
         {{0, 4 * kRate}, {4 * kRate, 2 * kRate}}},
        {"pause straddling the lower bound: cut at its middle",
         5 * kRate,
         {{0.0, 0.6}, {1.6, 5.0}},
         {{0, 17600}, {17600, 5 * kRate - 17600}}},
        // The first cut falls at 4 s; the speech-free 4-6 s is cut at the middle of its pause
        // and dropped.
        {"a stretch without speech gives no segment",
         9 * kRate,
         {{0.0, 1.5}, {8.0, 9.0}},
         {{0, 4 * kRate}, {6 * kRate, 3 * kRate}}},
        {"a silent recording gives none", 10 * kRate, {}, {}},
        {"a tail under 320 samples is dropped even with speech", 4 * kRate + 300, {{0.0, 5.0}}, {{0, 4 * kRate}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedScan scan{c.speech, {}, -1};
        std::vector<LongformSegment> got;
        ASSERT_EQ(parakeet::plan_segments(c.n, cfg, std::ref(scan), got), SORNAK_STATUS_OK);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.want[i].first) << i;
            EXPECT_EQ(got[i].count, c.want[i].count) << i;
            EXPECT_LE(got[i].count, 4 * kRate) << i;
        }
        int64_t covered = 0;
        for (const auto & [start, k] : scan.calls) {
            EXPECT_EQ(start, covered);
            covered += k;
        }
        if (c.n > 4 * kRate) {
            EXPECT_EQ(covered, c.n);
        }
    }

    ScriptedScan failing{{{0.0, 20.0}}, {}, 1};
    std::vector<LongformSegment> got;
    EXPECT_EQ(parakeet::plan_segments(20 * kRate, cfg, std::ref(failing), got), SORNAK_STATUS_ABORTED);
    std::vector<LongformSegment> none;
    EXPECT_EQ(parakeet::plan_segments(0, cfg, std::ref(failing), none), SORNAK_STATUS_OK);
    EXPECT_TRUE(none.empty());
}

// The VAD head's verdict fixed by its output layer: every frame speech, or none.
std::string write_vad_model(const TempDir & dir, const std::string & name, float out_bias) {
    ParakeetFixture f = forced_fixture(ParakeetHead::kTdt);
    f.has_vad = true;
    const std::string path = dir.file(name);
    ForcedHead(f, {5, {{5, 5}}})  // ▁a on every frame
        .write(path,
               [&](GgufWriter & w) {
                   w.f32("stt.parakeet.segmenter.max_segment_seconds", 2.0f)
                       .f32("stt.parakeet.segmenter.min_segment_seconds", 1.0f)
                       .f32("stt.parakeet.segmenter.scan_block_seconds", 3.0f);
                   w.tensor("vad.out.weight", GGML_TYPE_F32, {1, f.vad_hidden, 1},
                            std::vector<float>(static_cast<size_t>(f.vad_hidden), 0.0f));
                   w.tensor("vad.out.bias", GGML_TYPE_F32, {1}, {out_bias});
               },
               {"vad.out.weight", "vad.out.bias"});
    return path;
}

struct Result {
    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::string text;
};

Result result_of(const sornak_session & s) { return {s.tokens, s.words, s.segments, s.text}; }

sornak_run_params timestamps(int32_t kind) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.timestamps = kind;
    return p;
}

TEST(LongformRun, SegmentsAreTranscribedAloneAndJoinedOnTheRecordingClock) {
    TempDir dir;
    Loaded m(write_vad_model(dir, "speech.gguf", 8.0f));
    ASSERT_TRUE(m.session);
    sornak_session & s = *m.session;
    const std::vector<float> pcm = noise(88000, 11);
    const sornak_run_params token = timestamps(SORNAK_TIMESTAMPS_TOKEN);

    // All speech, 3 s blocks, segments of at most 2 s: cuts at 2 s and 4 s, then the 1.5 s rest.
    const LongformSegment plan[] = {{0, 32000}, {32000, 32000}, {64000, 24000}};
    std::vector<Result> alone;
    for (const LongformSegment & g : plan) {
        const std::vector<float> slice(pcm.begin() + g.first, pcm.begin() + g.first + g.count);
        ASSERT_EQ(m.run(slice, &token), SORNAK_STATUS_OK);
        alone.push_back(result_of(s));
        ASSERT_EQ(alone.back().segments.size(), 1u);
    }

    LogCapture log;
    ASSERT_EQ(m.run(pcm, &token), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 3 segments"));
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN);
    Result want;
    for (size_t i = 0; i < alone.size(); ++i) {
        const double start = plan[i].first / 16.0, end = (plan[i].first + plan[i].count) / 16.0;
        const auto moved = [&](int64_t t) { return std::llround(std::min(end, start + static_cast<double>(t))); };
        const auto seg = static_cast<int32_t>(i), words = static_cast<int32_t>(want.words.size()),
                   tokens = static_cast<int32_t>(want.tokens.size());
        for (TokenEntry t : alone[i].tokens) {
            t.t0_ms = moved(t.t0_ms), t.t1_ms = moved(t.t1_ms), t.segment = seg, t.word += words;
            want.tokens.push_back(t);
        }
        for (WordEntry w : alone[i].words) {
            w.t0_ms = moved(w.t0_ms), w.t1_ms = moved(w.t1_ms), w.segment = seg, w.first_token += tokens;
            want.words.push_back(w);
        }
        SegmentEntry g = alone[i].segments.front();
        g.t0_ms = moved(g.t0_ms), g.t1_ms = moved(g.t1_ms), g.first_word += words, g.first_token += tokens;
        want.segments.push_back(g);
        want.text += (i ? " " : "") + alone[i].text;
        // Every time stays inside its segment: the last one's tokens run past its end alone.
        for (const TokenEntry & t : s.tokens)
            if (t.segment == seg) {
                EXPECT_LE(t.t1_ms, std::llround(end));
            }
    }
    EXPECT_GT(alone.back().tokens.back().t1_ms, 1500);  // the clamp is exercised
    EXPECT_EQ(s.text, want.text);
    ASSERT_EQ(s.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < want.tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.tokens[i].id, want.tokens[i].id);
        EXPECT_EQ(s.tokens[i].t0_ms, want.tokens[i].t0_ms);
        EXPECT_EQ(s.tokens[i].t1_ms, want.tokens[i].t1_ms);
        EXPECT_EQ(s.tokens[i].segment, want.tokens[i].segment);
        EXPECT_EQ(s.tokens[i].word, want.tokens[i].word);
    }
    ASSERT_EQ(s.words.size(), want.words.size());
    for (size_t i = 0; i < want.words.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.words[i].t0_ms, want.words[i].t0_ms);
        EXPECT_EQ(s.words[i].t1_ms, want.words[i].t1_ms);
        EXPECT_EQ(s.words[i].segment, want.words[i].segment);
        EXPECT_EQ(s.words[i].first_token, want.words[i].first_token);
    }
    for (size_t i = 0; i < want.segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.segments[i].t0_ms, want.segments[i].t0_ms);
        EXPECT_EQ(s.segments[i].t1_ms, want.segments[i].t1_ms);
        EXPECT_EQ(s.segments[i].first_word, want.segments[i].first_word);
        EXPECT_EQ(s.segments[i].first_token, want.segments[i].first_token);
        EXPECT_EQ(s.segments[i].text, want.segments[i].text);
    }

    // Word granularity: no tokens, and nothing points at them.
    const sornak_run_params word = timestamps(SORNAK_TIMESTAMPS_WORD);
    ASSERT_EQ(m.run(pcm, &word), SORNAK_STATUS_OK);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_EQ(s.words.size(), want.words.size());
    for (const WordEntry & w : s.words) EXPECT_EQ(w.first_token + w.n_tokens, 0);
    for (const SegmentEntry & g : s.segments) EXPECT_EQ(g.first_token + g.n_tokens, 0);
    EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_WORD);
}

TEST(LongformRun, OneSegmentOfAudioStaysOnTheSinglePassAndSilenceGivesNoResult) {
    TempDir dir;
    Loaded speech(write_vad_model(dir, "speech.gguf", 8.0f));
    ASSERT_TRUE(speech.session);
    for (const int n : {32000, 32001}) {
        SCOPED_TRACE(n);
        LogCapture log;
        ASSERT_EQ(speech.run(noise(n, 3)), SORNAK_STATUS_OK);
        EXPECT_EQ(log.contains("parakeet long-form:"), n > 32000);
    }

    Loaded silent(write_vad_model(dir, "silent.gguf", -8.0f));
    ASSERT_TRUE(silent.session);
    LogCapture log;
    ASSERT_EQ(silent.run(noise(88000, 5)), SORNAK_STATUS_OK);
    EXPECT_TRUE(log.contains("parakeet long-form: 2 scan blocks, 0 segments"));
    EXPECT_EQ(silent.session->has_result, 0);
    EXPECT_EQ(sornak_n_segments(silent.session.get()), 0);
    EXPECT_STREQ(sornak_full_text(silent.session.get()), "");
}

TEST(LongformRun, AbortBetweenSegmentsStopsTheRun) {
    TempDir dir;
    Loaded m(write_vad_model(dir, "speech.gguf", 8.0f));
    ASSERT_TRUE(m.session);
    sornak_session & s = *m.session;
    // Fires once the first segment left its tokens.
    s.abort_user_data = &s;
    s.abort_callback = [](void * user) { return static_cast<sornak_session *>(user)->tokens.empty() ? 0 : 1; };
    EXPECT_EQ(m.run(noise(88000, 11)), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    EXPECT_EQ(s.segments.size(), 1u);  // only the first segment's own result
}

}  // namespace
}  // namespace sornak::test
