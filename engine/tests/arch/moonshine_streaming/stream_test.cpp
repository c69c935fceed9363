// The moonshine-streaming stream hooks, reached through the descriptor, on a fixture whose decoder
// answers a scripted transcript: the extension checks, slices encoded as audio arrives,
// re-decodes every interval with revisions and the stable prefix, the frame limit, the clocks,
// finish and reset, and feeds refused outside a begun stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/stream.h"
#include "model/arch_descriptors.h"
#include "support/cpu_session.h"
#include "support/log_capture.h"
#include "support/moonshine_streaming_fixture.h"

namespace sornak::moonshine_streaming {
namespace {

using test::MoonshineStreamingFixture;
using Id = test::MoonshineIds;

struct Session : test::CpuSession {
    MoonshineStreamingSession & s() const { return *dynamic_cast<MoonshineStreamingSession *>(session.get()); }
};

Session open(int max_position = 64) {
    MoonshineStreamingFixture f;
    f.enc_d_model = f.dec_d_model = f.n_vocab = f.dec_ffn_dim = 24;
    f.max_position = max_position;
    f.force_successors(test::successor_chain(3, Id::kEos));
    return {test::open_cpu_session([&](const std::string & path) { f.write(path); })};
}

sornak_stream_params with_ext(const sornak_moonshine_streaming_stream_ext * ext) {
    sornak_stream_params p{sizeof(sornak_stream_params), ext};
    return p;
}

sornak_status feed(const Session & l, int n, sornak_stream_update * u) {
    const std::vector<float> pcm = test::test_tone(n);
    return arch_ops.stream_feed(l.session.get(), pcm.data(), n, u);
}

TEST(MoonshineStreamingStream, ExtensionRecordIsChecked) {
    const Session l = open();
    ASSERT_TRUE(l.session);
    EXPECT_TRUE(arch_ops.ext_supported(l.model.get(), SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_MSST));
    EXPECT_FALSE(arch_ops.ext_supported(l.model.get(), SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_MSST));
    struct Case {
        uint64_t size;
        uint32_t tag;
        int32_t interval;
        sornak_status status;
    };
    for (const Case c :
         {Case{24, SORNAK_EXT_TAG_MSST, -1, SORNAK_STATUS_OK}, Case{24, SORNAK_EXT_TAG_MSST, 0, SORNAK_STATUS_OK},
          Case{24, SORNAK_EXT_TAG_MSST, -2, SORNAK_STATUS_INVALID_ARGUMENT},
          Case{20, SORNAK_EXT_TAG_MSST, 240, SORNAK_STATUS_BAD_STRUCT_SIZE},
          Case{24, SORNAK_EXT_TAG('X', 'X', 'X', 'X'), 240, SORNAK_STATUS_INVALID_ARGUMENT}}) {
        SCOPED_TRACE(c.interval);
        const sornak_moonshine_streaming_stream_ext ext{c.size, c.tag, 0, c.interval, 0};
        const sornak_stream_params p = with_ext(&ext);
        EXPECT_EQ(arch_ops.stream_validate(l.session.get(), nullptr, &p), c.status);
    }
    EXPECT_EQ(arch_ops.stream_validate(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    // 0 ms re-decodes after every frame; the default 240 ms after 12 frames of 320 samples.
    const sornak_moonshine_streaming_stream_ext every{24, SORNAK_EXT_TAG_MSST, 0, 0, 0};
    const sornak_stream_params p = with_ext(&every);
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, &p), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream_state.interval_frames, 1);
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream_state.interval_frames, 12);
    EXPECT_EQ(l.s().stream_state.right, 3);  // right windows 4 and 0
}

TEST(MoonshineStreamingStream, FeedsRevisionsStablePrefixAndFinish) {
    const Session l = open();
    ASSERT_TRUE(l.session);
    sornak_stream_update u{};
    // Outside a begun stream a feed has nowhere to go.
    EXPECT_EQ(feed(l, 320, &u), SORNAK_STATUS_INVALID_ARGUMENT);
    l.s().clear_result();
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);

    // One sample at a time rounds each feed down: 16 feeds make 992 us; 16 samples at once 1000.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(feed(l, 1, &u), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream.received_us, 992);
    ASSERT_EQ(feed(l, 16, &u), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream.received_us, 1992);

    // Frames are committed once the right context (3 frames) has arrived; the first re-decode
    // comes with the 12th frame: 15 frames of 320 samples in all.
    int decodes = 0;
    for (int chunk = 0; chunk < 40; ++chunk) {
        ASSERT_EQ(feed(l, 320, &u), SORNAK_STATUS_OK);
        const int encoded = l.s().stream_state.encoded;
        EXPECT_EQ(encoded, std::max((32 + 320 * (chunk + 1)) / 320 - 3, 0));
        EXPECT_EQ(u.covered_ms, encoded * 20);
        if (l.s().stream_state.decoded == encoded && encoded > 0 && u.revision > 0) ++decodes;
        if (encoded == 12) {
            EXPECT_EQ(u.text_changed, 1);
            EXPECT_EQ(u.revision, 1);
            EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1 w2");
        }
    }
    // Three re-decodes (frames 12, 24 and 36) agree on the three tokens.
    EXPECT_EQ(l.s().stream.revision, 1);
    EXPECT_EQ(l.s().stream.n_tokens_reported, 3);
    EXPECT_GT(decodes, 0);
    EXPECT_EQ(u.latency_ms, (u.received_ms * 1000 - u.covered_ms * 1000) / 1000);

    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 2);
    EXPECT_EQ(u.covered_ms, u.received_ms);
    EXPECT_EQ(u.latency_ms, 0);
    EXPECT_EQ(l.s().stream.n_segments_reported, 1);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1 w2");
    // After finish a feed is refused; another finish still counts a revision.
    EXPECT_EQ(feed(l, 320, &u), SORNAK_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.revision, 3);

    // Reset and begin keep the clocks and the revision; only clearing the result zeroes them.
    arch_ops.stream_reset(l.session.get());
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream.revision, 3);
    EXPECT_EQ(l.s().stream_state.encoded, 0);
}

TEST(MoonshineStreamingStream, FrameLimitEndsTheTranscriptOnce) {
    const Session l = open(8);
    ASSERT_TRUE(l.session);
    l.s().clear_result();
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    test::LogCapture capture;
    sornak_stream_update u{};
    ASSERT_EQ(feed(l, 320 * 11, &u), SORNAK_STATUS_OK);  // 11 frames less 3 of right context: the 8 allowed
    EXPECT_TRUE(l.s().stream_state.limited);
    EXPECT_EQ(l.s().stream_state.encoded, 8);
    EXPECT_EQ(l.s().truncated, 1);
    ASSERT_EQ(feed(l, 3200, &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.covered_ms, u.received_ms);
    EXPECT_EQ(u.received_ms, 420);
    int warnings = 0;
    for (const auto & line : capture.lines)
        if (line.find("input reached the model's 8-frame limit") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_STREQ(sornak_full_text(l.session.get()), "w0 w1 w2");
}

TEST(MoonshineStreamingStream, FinishWithoutAudio) {
    const Session l = open();
    ASSERT_TRUE(l.session);
    l.s().clear_result();
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    sornak_stream_update u{};
    u.text_changed = 1;
    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), &u), SORNAK_STATUS_OK);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.received_ms, 0);
    EXPECT_EQ(u.covered_ms, 0);
}

TEST(MoonshineStreamingStream, StablePrefixOfTheLastDecodes) {
    const Session l = open();
    ASSERT_TRUE(l.session);
    MoonshineStreamingSession & s = l.s();
    EXPECT_EQ(stable_prefix(s, {1, 2, 3}), 0);
    EXPECT_EQ(stable_prefix(s, {1, 2, 4}), 0);
    EXPECT_EQ(stable_prefix(s, {1, 2, 4, 5}), 2);
    EXPECT_EQ(stable_prefix(s, {1, 2, 4, 6}), 3);
    s.stream.agreement_depth = 1;
    EXPECT_EQ(stable_prefix(s, {7, 8}), 2);
}

}  // namespace
}  // namespace sornak::moonshine_streaming
