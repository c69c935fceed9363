// Runs through sornak_run: forced heads give exact texts, tokens and 40 ms token times (also at
// the ten-symbol limit); audio too short for a window or for one encoder frame is refused; long
// input is encoded in stitched windows (against numpy); the window plan; a file without blocks;
// aborts; and what the end-of-run hook keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/gigaam/loaded_gigaam.h"
#include "arch/gigaam/run.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

// Ids: 1 ▁hel, 2 lo, 3 ▁world; the blank is 8.
TEST(GigaamRunTest, ForcedHeadsGiveExactTextAndTokenTimes) {
    struct Case {
        const char * name;
        GigaamFixture fixture;
        std::string text, raw;
        std::vector<int32_t> ids;
    };
    GigaamFixture transducer, ctc, silent;
    transducer.force_transducer(1, {{1, 2}, {2, 3}});
    ctc.force_ctc(3);
    silent.force_transducer(silent.blank(), {});
    const Case cases[] = {
        {"transducer", transducer, "hello world", " hello world", {1, 2, 3}},
        {"ctc", ctc, "world", " world", {3}},
        {"all blank", silent, "", "", {}},
    };
    for (const Case & c : cases) {
        const LoadedGigaam g(c.fixture);
        ASSERT_TRUE(g.ok()) << c.name;
        ASSERT_EQ(g.run(noise(samples_for_frames(60))), SORNAK_STATUS_OK) << c.name;
        const sornak_session & s = *g.session;
        EXPECT_EQ(s.text, c.text) << c.name;
        EXPECT_EQ(s.raw_text, c.raw) << c.name;
        EXPECT_TRUE(s.has_result) << c.name;
        EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN) << c.name;
        ASSERT_EQ(s.tokens.size(), c.ids.size()) << c.name;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, c.ids[i]) << c.name;
            EXPECT_EQ(s.tokens[i].text, c.fixture.vocabulary()[static_cast<size_t>(c.ids[i])]) << c.name;
            EXPECT_EQ(s.tokens[i].t0_ms, 0) << c.name;  // everything at the first frame
            EXPECT_EQ(s.tokens[i].t1_ms, 40) << c.name;
            EXPECT_EQ(s.tokens[i].word, -1) << c.name;
            EXPECT_EQ(s.tokens[i].segment, 0) << c.name;
            EXPECT_EQ(s.tokens[i].confidence, 0.0f) << c.name;
        }
        EXPECT_TRUE(s.words.empty() && s.segments.empty()) << c.name;
    }
}

// A script that never reaches the blank: ten tokens at every frame, the tenth fed to the
// prediction network before the next frame (so the alternation carries on across frames).
TEST(GigaamRunTest, TenSymbolsAtEveryFrameWhenTheJointNeverSaysBlank) {
    GigaamFixture f;
    f.force_transducer(1, {{1, 2}, {2, 1}});
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.run(noise(samples_for_frames(60))), SORNAK_STATUS_OK);
    const int t = 15;
    const auto & tokens = g.session->tokens;
    ASSERT_EQ(tokens.size(), static_cast<size_t>(10 * t));
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].id, i % 2 ? 2 : 1) << i;
        EXPECT_EQ(tokens[i].t0_ms, static_cast<int64_t>(i / 10) * 40) << i;
        EXPECT_EQ(tokens[i].t1_ms, tokens[i].t0_ms + 40) << i;
    }
    EXPECT_EQ(tokens[120].t0_ms, 480);  // frame 12
    EXPECT_EQ(tokens[120].t1_ms, 520);
}

TEST(GigaamRunTest, AudioTooShortIsRefused) {
    GigaamFixture even;  // a subsampling kernel that needs four feature frames for one encoder frame
    even.subs_kernel_size = 4;
    struct Case {
        const char * name;
        GigaamFixture fixture;
        int samples;
        sornak_status status;
    };
    const Case cases[] = {
        {"shorter than a window", {}, 399, SORNAK_STATUS_INVALID_ARGUMENT},
        {"one window", {}, 400, SORNAK_STATUS_OK},
        {"three frames, even kernel", even, samples_for_frames(3), SORNAK_STATUS_INPUT_TOO_SHORT},
        {"four frames, even kernel", even, samples_for_frames(4), SORNAK_STATUS_OK},
    };
    for (const Case & c : cases) {
        const LoadedGigaam g(c.fixture);
        ASSERT_TRUE(g.ok()) << c.name;
        const LogCapture log;
        EXPECT_EQ(g.run(noise(c.samples)), c.status) << c.name;
        EXPECT_EQ(g.session->has_result != 0, c.status == SORNAK_STATUS_OK) << c.name;
        if (c.status == SORNAK_STATUS_INPUT_TOO_SHORT) {
            EXPECT_TRUE(log.contains("gigaam: audio too short — 3 feature frames give no encoder frame")) << c.name;
        }
    }
}

TEST(GigaamRunTest, AFileWithoutBlocksFailsEveryRun) {
    GigaamFixture f;
    f.n_layers = 0;
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    const LogCapture log;
    EXPECT_EQ(g.run(noise(8000)), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing"));
    EXPECT_FALSE(g.session->has_result);
}

TEST(GigaamRunTest, WindowPlanSplitsLongInputEvenly) {
    struct Case {
        int64_t t;
        std::vector<int64_t> bounds;
    };
    for (const Case & c : {Case{1, {}}, Case{625, {}}, Case{626, {0, 313, 626}}, Case{1050, {0, 525, 1050}},
                           Case{1051, {0, 350, 700, 1051}}}) {
        EXPECT_EQ(gigaam::plan_windows(c.t), c.bounds) << "T=" << c.t;
    }
    EXPECT_EQ(gigaam::planned_frames(2500), 625);
    EXPECT_EQ(gigaam::planned_frames(2501), 626);
}

// 626 encoder frames: two windows (extents 0–363 and 263–626), each core taken from its own
// window, against the reference's own windows over the same features.
TEST(GigaamRunTest, LongInputIsEncodedInStitchedWindows) {
    GigaamFixture f;
    f.force_ctc(1);
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.run(noise(samples_for_frames(2501))), SORNAK_STATUS_OK);
    EXPECT_EQ(g.session->text, "hel");
    const gigaam::GigaamSession & s = g.s();
    ASSERT_EQ(s.enc_host.size(), static_cast<size_t>(626 * f.d_model));

    std::map<std::string, Array> in = encoder_arrays(f);
    in["mel"] = {{f.num_mels, 2501}, s.mel};
    const auto ref = run_numpy(encoder_call(f, "windowed_encoder"), in, kGigaamRef);
    expect_close(s.enc_host, ref.at("enc").data, 1e-3f, 1e-3f);
}

// The abort callback is asked before the features and before every window.
TEST(GigaamRunTest, AbortStopsBeforeTheFeaturesOrBetweenWindows) {
    GigaamFixture f;
    f.force_ctc(1);
    const LoadedGigaam g(f);
    ASSERT_TRUE(g.ok());
    struct Counter {
        int calls = 0, stop_at = 0;
    };
    for (const int stop_at : {1, 3}) {
        Counter counter{0, stop_at};
        g.session->abort_callback = [](void * user) {
            auto * c = static_cast<Counter *>(user);
            return ++c->calls >= c->stop_at ? 1 : 0;
        };
        g.session->abort_user_data = &counter;
        EXPECT_EQ(g.run(noise(samples_for_frames(2501))), SORNAK_STATUS_ABORTED) << stop_at;
        EXPECT_EQ(counter.calls, stop_at);
        EXPECT_TRUE(g.session->aborted);
        EXPECT_FALSE(g.session->has_result);
    }
}

TEST(GigaamRunTest, EndOfRunGivesBackOnlyLargeBuffers) {
    gigaam::GigaamSession s;
    const size_t limit = gigaam::GigaamSession::kKeptBufferBytes / sizeof(float);
    s.mel.assign(limit + 1, 1.0f);
    s.window_mel.assign(limit, 2.0f);
    s.enc_host.assign(1000, 3.0f);
    int dummy = 0;
    s.enc_out = reinterpret_cast<ggml_tensor *>(&dummy);
    s.end_run();
    EXPECT_EQ(s.enc_out, nullptr);
    EXPECT_EQ(s.mel.capacity(), 0u);
    EXPECT_EQ(s.window_mel.size(), limit);  // at the limit: kept with its contents
    EXPECT_EQ(s.enc_host, std::vector<float>(1000, 3.0f));
}

}  // namespace
}  // namespace sornak::test
