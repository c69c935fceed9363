// Moonshine-streaming offline runs through the public run call on a fixture whose decoder answers
// a chosen successor after each token: each way a decode ends (end token first, end token,
// generation budget, position cap, repetition, abort) with its exact text, tokens and status; the
// frame limit; and windowed encoding giving the rows of one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/passes.h"
#include "model/arch_descriptors.h"
#include "graph/graph_fixture.h"
#include "support/cpu_session.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::moonshine_streaming {
namespace {

using test::MoonshineStreamingFixture;
using Id = test::MoonshineIds;

constexpr int32_t kW0 = Id::kFirstWord;  // "▁w0"; "▁wN" is kW0 + N

struct Session : test::CpuSession {
    MoonshineStreamingSession & s() const { return *dynamic_cast<MoonshineStreamingSession *>(session.get()); }
    const MoonshineStreamingModel & m() const { return *dynamic_cast<const MoonshineStreamingModel *>(model.get()); }
};

Session open(const MoonshineStreamingFixture & f) {
    return {test::open_cpu_session([&](const std::string & path) { f.write(path); })};
}

// One-hot tokens need a decoder as wide as its vocabulary; without a projection the encoder too.
MoonshineStreamingFixture forced(const std::map<int32_t, int32_t> & next, int max_position = 64, int frame_len = 80) {
    MoonshineStreamingFixture f;
    f.enc_d_model = f.dec_d_model = f.n_vocab = f.dec_ffn_dim = 24;
    f.max_position = max_position;
    f.frame_len = frame_len;
    f.force_successors(next);
    return f;
}

// w0 … w(count-1) of the 20 words taken round and round.
std::string cycling_words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(i % 20);
    return text;
}

sornak_status run(const Session & l, int n_samples) {
    const std::vector<float> pcm = test::test_tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, nullptr);
}

TEST(MoonshineStreamingRun, ForcedOutputsEndEachWay) {
    struct Case {
        const char * label;
        MoonshineStreamingFixture fixture;
        int samples;
        sornak_status status;
        std::string text;
        uint8_t truncated, repetition;
        const char * log;
    };
    const Case cases[] = {
        {"end token first", forced(test::successor_chain(0, Id::kEos)), 16000, SORNAK_STATUS_OK, "", 0, 0, nullptr},
        {"end token", forced(test::successor_chain(3, Id::kEos)), 16000, SORNAK_STATUS_OK, "w0 w1 w2", 0, 0, nullptr},
        // One sample pads to one frame: a budget of 24 tokens.
        {"generation budget", forced(test::successor_chain(20, kW0)), 1, SORNAK_STATUS_OUTPUT_TRUNCATED,
         cycling_words(24), 1, 0,
         "2 moonshine run: output truncated at 24 tokens — decode reached the generation budget (24) before "
         "end-of-stream; the transcript may be incomplete. See sornak_capabilities.max_audio_ms."},
        {"position cap", forced(test::successor_chain(20, kW0), 8), 1, SORNAK_STATUS_OUTPUT_TRUNCATED, cycling_words(8),
         1, 0,
         "2 moonshine run: output truncated at 8 tokens — decode reached the position cap (8) before end-of-stream"},
        // 20 frames of half a second: a budget of 89, room for the guard's 64 copies.
        {"repetition", forced(test::successor_chain(2, kW0 + 1), 128, 2000), 160000, SORNAK_STATUS_OUTPUT_REPETITION,
         "w0 w1", 1, 1, "moonshine_streaming run: output began repeating"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Session l = open(c.fixture);
        ASSERT_TRUE(l.session);
        test::LogCapture capture;
        EXPECT_EQ(run(l, c.samples), c.status);
        EXPECT_EQ(sornak_full_text(l.session.get()), c.text);
        const int words = c.text.empty() ? 0 : static_cast<int>(std::count(c.text.begin(), c.text.end(), ' ')) + 1;
        EXPECT_EQ(sornak_n_tokens(l.session.get()), words);
        EXPECT_EQ(sornak_n_segments(l.session.get()), c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().has_result, c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().truncated, c.truncated);
        EXPECT_EQ(l.s().repetition, c.repetition);
        if (words > 0) {
            EXPECT_EQ(l.s().tokens[0].text, " w0");
            EXPECT_EQ(l.s().segments[0].n_tokens, words);
        }
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log));
        }
    }
}

TEST(MoonshineStreamingRun, FrameLimitAndAbort) {
    const Session l = open(forced(test::successor_chain(3, Id::kEos), 8));
    ASSERT_TRUE(l.session);
    test::LogCapture capture;
    EXPECT_EQ(run(l, 2560), SORNAK_STATUS_OK);  // 8 frames: the limit
    EXPECT_EQ(run(l, 2561), SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(capture.contains(
        "3 moonshine_streaming run: input too long - 9 encoder frames exceed the model's 8-frame limit (0.2 s)."));

    static int calls;
    calls = 0;
    // Asked before the run, the adapter, the cross keys and values, the decode and each later step.
    l.s().abort_callback = [](void *) { return ++calls >= 5 ? 1 : 0; };
    EXPECT_EQ(run(l, 1600), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_EQ(l.s().has_result, 0);
    EXPECT_EQ(l.s().kv.n_past, 1);
}

// Each utterance of a batch gets what a single run gives it, an empty or too long one its status,
// whether through single runs (CPU back ends) or the shared decode of GPU back ends.
TEST(MoonshineStreamingRun, BatchEntriesAreTheSingleRunResults) {
    const Session l = open(forced(test::successor_chain(3, Id::kEos), 8));
    ASSERT_TRUE(l.session);
    const std::vector<float> ok = test::test_tone(1600), long_audio = test::test_tone(2561);
    const float * pcm[] = {ok.data(), nullptr, long_audio.data(), ok.data()};
    const int counts[] = {1600, 0, 2561, 800};
    const int32_t want[] = {SORNAK_STATUS_OK, SORNAK_STATUS_INVALID_ARGUMENT, SORNAK_STATUS_INPUT_TOO_LONG,
                            SORNAK_STATUS_OK};
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared decode" : "single runs");
        const sornak_status st = shared ? run_batch_shared(l.s(), l.m(), pcm, counts, 4)
                                        : arch_ops.run_batch(l.session.get(), pcm, counts, 4, nullptr);
        ASSERT_EQ(st, SORNAK_STATUS_OK);
        const std::vector<UtteranceResult> & r = l.s().batch_results;
        ASSERT_EQ(r.size(), 4u);
        for (size_t i = 0; i < r.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r[i].status, want[i]);
            EXPECT_EQ(r[i].text, want[i] == SORNAK_STATUS_OK ? "w0 w1 w2" : "");
            EXPECT_EQ(r[i].tokens.size(), want[i] == SORNAK_STATUS_OK ? 3u : 0u);
        }
    }
    EXPECT_EQ(l.s().kv.batch, 4);
    // A single run after the batch makes its own cache.
    EXPECT_EQ(run(l, 1600), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1 w2");
    EXPECT_EQ(l.s().kv.batch, 1);
}

TEST(MoonshineStreamingRun, WindowedEncodingGivesTheRowsOfOnePass) {
    const Session l = open(MoonshineStreamingFixture{});
    ASSERT_TRUE(l.session);
    // 50 frames; windows of 4 with 34 frames of left and 3 of right context.
    const std::vector<float> pcm = test::test_tone(16000);
    std::vector<float> whole, windowed;
    int t_whole = 0, t_windowed = 0;
    ASSERT_EQ(encode_window(l.s(), l.m(), pcm.data(), 16000, false, &whole, &t_whole), SORNAK_STATUS_OK);
    {
        test::ScopedEnv window("SORNAK_MOONSHINE_STREAMING_ENC_WINDOW", "4");
        ASSERT_EQ(encode_windowed(l.s(), l.m(), pcm.data(), 16000, false, &windowed, &t_windowed), SORNAK_STATUS_OK);
    }
    EXPECT_EQ(t_whole, 50);
    EXPECT_EQ(t_windowed, 50);
    test::expect_close(windowed, whole, 1e-4f, 1e-4f, "windowed");

    for (const auto & [value, frames] : std::vector<std::pair<const char *, int>>{
             {"12abc", 12}, {"0", 1024}, {"abc", 1024}, {"2000000", 1024}, {"", 1024}, {"1048576", 1048576}}) {
        test::ScopedEnv window("SORNAK_MOONSHINE_STREAMING_ENC_WINDOW", value);
        EXPECT_EQ(encoder_window_frames(), frames) << value;
    }
}

// Runs a twelve-block decoder once with dumping on; reports through its exit code.
TEST(MoonshineStreamingRunProbe, DISABLED_DumpingRun) {
    MoonshineStreamingFixture f;
    f.dec_n_layers = 12;
    const Session l = open(f);
    if (!l.session) std::_Exit(2);
    const sornak_status st = run(l, 16000);
    std::_Exit(st == SORNAK_STATUS_OK || st == SORNAK_STATUS_OUTPUT_TRUNCATED || st == SORNAK_STATUS_OUTPUT_REPETITION
                   ? 0
                   : 10 + st);
}

// SORNAK_DUMP_DIR is read once per process: the dumping run goes in a process started afresh. Of
// twelve decoder blocks the first step dumps the selected ones only, as of the encoder's.
TEST(MoonshineStreamingRun, DumpsTheSelectedDecoderBlocks) {
    const test::TempDir dir;
    const auto r = test::run_test_afresh({{"SORNAK_DUMP_DIR", dir.path().string()}},
                                         "MoonshineStreamingRunProbe.DISABLED_DumpingRun");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<int> dumped;
    for (int l = 0; l < 12; ++l)
        if (std::filesystem::exists(dir.path() / ("dec.block." + std::to_string(l) + ".out.f32"))) dumped.push_back(l);
    EXPECT_EQ(dumped, (std::vector<int>{0, 3, 6, 8, 11}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "dec.out_before_head.f32"));
}

}  // namespace
}  // namespace sornak::moonshine_streaming
