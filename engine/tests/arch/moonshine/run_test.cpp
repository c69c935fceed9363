// Moonshine runs through the public run call on a fixture whose decoder is designed to answer a
// chosen successor after each token, so that each way a decode ends is reached (end token first,
// end token, position cap, repetition, abort) with its exact text and status; the refusal of
// audio too short for the convolutions and the cache kept across runs of one encoder length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/model.h"
#include "support/cpu_session.h"
#include "support/handles.h"
#include "support/isolated.h"
#include "support/log_capture.h"
#include "support/moonshine_fixture.h"
#include "support/numpy_ref.h"

namespace sornak::moonshine {
namespace {

using test::MoonshineFixture;
using Id = test::MoonshineIds;

constexpr int32_t kW0 = Id::kFirstWord;  // "▁w0"; "▁wN" is kW0 + N

struct Session : test::CpuSession {
    MoonshineSession & s() const { return *dynamic_cast<MoonshineSession *>(session.get()); }
};

Session open(const MoonshineFixture & f) {
    return {test::open_cpu_session([&](const std::string & path) { f.write(path); })};
}

// One-hot tokens need a model as wide as its vocabulary.
MoonshineFixture forced(const std::map<int32_t, int32_t> & next, int max_position = 64) {
    MoonshineFixture f;
    f.d_model = f.n_vocab = f.dec_ffn_dim = 24;
    f.conv_channels = {24, 24, 24};
    f.max_position = max_position;
    f.force_successors(next);
    return f;
}

std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
    return text;
}

sornak_status run(const Session & l, int n_samples = 16000) {
    const std::vector<float> pcm = test::test_tone(n_samples);
    return sornak_run(l.session.get(), pcm.data(), n_samples, nullptr);
}

TEST(MoonshineRun, ForcedOutputsEndEachWay) {
    struct Case {
        const char * label;
        std::map<int32_t, int32_t> next;
        int max_position;
        sornak_status status;
        std::string text;
        uint8_t truncated, repetition;
        const char * log;  // a line the run logs, or null
    };
    const std::string cap_line =
        "2 moonshine run: output truncated at 8 tokens — decode reached the position cap (8) before end-of-stream; "
        "the transcript may be incomplete. This model is intended for short utterances. See "
        "sornak_capabilities.max_audio_ms.";
    // Room for the guard's 64 copies of a one-token block.
    const std::vector<Case> cases = {
        {"end token first", test::successor_chain(0, Id::kEos), 64, SORNAK_STATUS_OK, "", 0, 0, nullptr},
        {"end token", test::successor_chain(3, Id::kEos), 64, SORNAK_STATUS_OK, "w0 w1 w2", 0, 0, nullptr},
        {"position cap", test::successor_chain(20, Id::kEos), 8, SORNAK_STATUS_OUTPUT_TRUNCATED, words(8), 1, 0,
         cap_line.c_str()},
        {"repetition", test::successor_chain(2, kW0 + 1), 100, SORNAK_STATUS_OUTPUT_REPETITION, "w0 w1", 1, 1,
         "moonshine run: output began repeating"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.label);
        const Session l = open(forced(c.next, c.max_position));
        ASSERT_TRUE(l.session);
        test::LogCapture capture;
        EXPECT_EQ(run(l), c.status);
        EXPECT_EQ(sornak_full_text(l.session.get()), c.text);
        EXPECT_EQ(sornak_n_segments(l.session.get()), c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().has_result, c.text.empty() ? 0 : 1);
        EXPECT_EQ(l.s().truncated, c.truncated);
        EXPECT_EQ(l.s().repetition, c.repetition);
        EXPECT_EQ(sornak_returned_timestamp_kind(l.session.get()), SORNAK_TIMESTAMPS_NONE);
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log));
        }
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(sornak_raw_text(l.session.get())), " " + c.text);
        }
        EXPECT_GT(l.s().encode_us, 0);
    }
}

// With the guard off (read once per process) a loop runs into the position cap.
TEST(MoonshineRun, DISABLED_GuardOffProbe) {
    const Session l = open(forced(test::successor_chain(2, kW0 + 1), 100));
    const sornak_status st = run(l);
    std::string expected = "w0";
    for (int i = 1; i < 100; ++i) expected += " w1";
    const bool ok = st == SORNAK_STATUS_OUTPUT_TRUNCATED && l.s().truncated == 1 && l.s().repetition == 0 &&
                    expected == sornak_full_text(l.session.get());
    std::_Exit(ok ? 1 : 0);
}

TEST(MoonshineRun, WithoutTheRepetitionGuardALoopEndsAtThePositionCap) {
    const auto r = test::run_test_afresh({{"SORNAK_NO_REPETITION_GUARD", "1"}}, "MoonshineRun.DISABLED_GuardOffProbe");
    EXPECT_EQ(r.exit_code, 1) << r.output;
}

TEST(MoonshineRun, AbortStopsTheDecode) {
    const Session l = open(forced(test::successor_chain(20, Id::kEos)));
    ASSERT_TRUE(l.session);
    static int calls;
    calls = 0;
    // Asked once before the work and once before every step after the first: the second is refused.
    l.s().abort_callback = [](void *) { return ++calls >= 3 ? 1 : 0; };
    EXPECT_EQ(run(l), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(l.s().aborted, 1);
    EXPECT_EQ(l.s().has_result, 0);
    EXPECT_EQ(l.s().kv.n_past, 2);
}

TEST(MoonshineRun, ShortAudioIsRefusedAndTheCacheFollowsTheEncoderLength) {
    const Session l = open(forced(test::successor_chain(2, Id::kEos)));
    ASSERT_TRUE(l.session);
    test::LogCapture capture;
    // 300 samples make 3 frames of the first convolution, too few for the second's kernel of 7.
    EXPECT_EQ(run(l, 300), SORNAK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains("3 moonshine encoder: input too short (n_samples=300 produces T_enc<=0)"));

    ASSERT_EQ(run(l, 16000), SORNAK_STATUS_OK);
    const ggml_backend_buffer_t first = l.s().kv.buffer;
    EXPECT_EQ(l.s().t_enc, 40);
    EXPECT_EQ(l.s().kv.T_enc, 40);
    EXPECT_EQ(l.s().kv.n_ctx, 64);
    ASSERT_EQ(run(l, 16010), SORNAK_STATUS_OK);  // the same 40 frames
    EXPECT_EQ(l.s().kv.buffer, first);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1");
    ASSERT_EQ(run(l, 8000), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().kv.T_enc, 19);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1");
}

}  // namespace
}  // namespace sornak::moonshine
