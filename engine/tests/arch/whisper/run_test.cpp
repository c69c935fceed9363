// Whisper runs through the public run call on a fixture whose decoder is designed to answer a
// chosen successor after each token, so that each way a window's decode ends is reached with its
// exact text, result and status: the end token, the token budget (reported as a truncation with
// the text kept), and an abort between windows (the windows already kept stay the result).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/whisper/session.h"
#include "support/cpu_session.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/whisper_fixture.h"

namespace sornak::whisper {
namespace {

using test::WhisperFixture;
using Id = test::WhisperIds;

// Pieces "a".."t" are ids 0..19.
constexpr int32_t kH = 'h' - 'a', kI = 'i' - 'a';

struct Session : test::CpuSession {
    WhisperSession & s() const { return *dynamic_cast<WhisperSession *>(session.get()); }
};

// One-hot tokens need a model as wide as its vocabulary; the decoder context leaves room for the
// whole token budget of an attempt.
Session open_forced(const std::map<int32_t, int32_t> & next) {
    WhisperFixture f;
    f.d_model = f.ffn_dim = 48;
    f.dec_n_layers = 1;
    f.max_target_positions = 300;
    f.force_successors(next);
    return {test::open_cpu_session([&](const std::string & path) {
        test::GgufWriter w;
        f.fill(w);
        w.write(path);
    })};
}

// English transcription without timestamps: the decoder prompt ends on no-timestamps, whose
// successor starts the text. One attempt per window unless `fallback`.
sornak_status run(const Session & l, int n_samples, bool fallback = true) {
    sornak_whisper_run_ext ext;
    sornak_whisper_run_ext_init(&ext);
    ext.seed = 7;
    if (!fallback) ext.temperature_increment = 0.0f;
    sornak_run_params params;
    sornak_run_params_init(&params);
    params.language = "en";
    params.timestamps = SORNAK_TIMESTAMPS_NONE;
    params.ext = &ext;
    const std::vector<float> pcm = test::test_tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, &params);
}

std::vector<sornak_segment> segments(const Session & l) {
    std::vector<sornak_segment> out(static_cast<size_t>(sornak_n_segments(l.session.get())));
    for (size_t i = 0; i < out.size(); ++i) {
        sornak_segment_init(&out[i]);
        EXPECT_EQ(sornak_get_segment(l.session.get(), static_cast<int>(i), &out[i]), SORNAK_STATUS_OK);
    }
    return out;
}

TEST(WhisperRun, ShortFormEndsOnTheEndToken) {
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, Id::kEndOfText}});
    ASSERT_TRUE(l.session);
    ASSERT_EQ(run(l, 1600), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi");
    EXPECT_STREQ(sornak_raw_text(l.session.get()), "hi");
    EXPECT_EQ(l.s().timestamp_kind, SORNAK_TIMESTAMPS_NONE);
    EXPECT_EQ(l.s().truncated, 0);
    const std::vector<sornak_segment> segs = segments(l);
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
    EXPECT_GT(t.avg_logprob, -1.0f);
    EXPECT_EQ(sornak_n_words(l.session.get()), 0);
    EXPECT_EQ(sornak_n_tokens(l.session.get()), 0);
}

TEST(WhisperRun, AnAttemptEndingOnItsBudgetIsReportedAsTruncatedWithItsText) {
    // "hi" forever: never the end token, so the attempt stops after its 256 recorded tokens.
    const Session l = open_forced({{Id::kNoTimestamps, kH}, {kH, kI}, {kI, kH}});
    ASSERT_TRUE(l.session);
    test::LogCapture log;
    ASSERT_EQ(run(l, 1600, false), SORNAK_STATUS_OUTPUT_TRUNCATED);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += "hi";
    EXPECT_EQ(sornak_full_text(l.session.get()), expected);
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
        EXPECT_STREQ(sornak_full_text(l.session.get()), "hihi");
        ASSERT_EQ(l.s().traces.size(), 2u);
        EXPECT_EQ(l.s().traces[1].start_ms, 200);
        EXPECT_EQ(l.s().traces[1].end_ms, 300);
    }
    const Session l = open_forced(next);
    ASSERT_TRUE(l.session);
    // Refuses once the first window is kept: at the second window's start.
    l.s().abort_user_data = &l.s();
    l.s().abort_callback = [](void * s) { return static_cast<WhisperSession *>(s)->traces.empty() ? 0 : 1; };
    ASSERT_EQ(run(l, 4800), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_EQ(l.s().has_result, 1);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "hi");
    EXPECT_EQ(l.s().traces.size(), 1u);
    ASSERT_EQ(segments(l).size(), 1u);
}

}  // namespace
}  // namespace sornak::whisper
