// voxtral_realtime streaming through the descriptor's hooks: the extension's validation, a
// stream's final transcript equal to the offline run's, the update's counters, bounded retained
// audio, the position cap reported once, and the mended faults (a feed on a stream never begun, a
// failed pass failing the stream until it is begun again, an encoder window above 1024 frames).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/stream.h"
#include "backend/teardown.h"
#include "model/arch_descriptors.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "support/small_session.h"
#include "support/voxtral_realtime_fixture.h"

namespace sornak::voxtral_realtime {
namespace {

using test::tone;
using test::VoxtralRealtimeFixture;

using Loaded = test::FixtureSession<Model, Session>;

int32_t id(const std::string & piece) { return VoxtralRealtimeFixture::id(piece); }
const int32_t kPad = id("[STREAMING_PAD]");
const int32_t kHello = id("Ġhello");
const int32_t kWorld = id("Ġworld");
const int32_t kEos = id("</s>");

Loaded designed(const std::vector<int32_t> & cycle, VoxtralRealtimeFixture f = {}) {
    f.successor_cycle(cycle);
    return test::open_fixture<Model, Session>(f, "vr.gguf");
}

sornak_voxtral_realtime_stream_ext ext(int32_t delay, int32_t interval, uint64_t size = 24) {
    sornak_voxtral_realtime_stream_ext e{};
    e.header.struct_size = size;
    e.header.tag = SORNAK_EXT_TAG_VRST;
    e.delay_tokens = delay;
    e.interval_ms = interval;
    return e;
}

sornak_status begin(const Loaded & l, const sornak_voxtral_realtime_stream_ext & e) {
    sornak_stream_params p{sizeof(sornak_stream_params), &e};
    return arch_ops.stream_begin(l.session.get(), nullptr, &p);
}

// Feeds `pcm` in pieces of `piece` samples; false at the first failure.
bool feed(const Loaded & l, const std::vector<float> & pcm, size_t piece, sornak_stream_update * last = nullptr) {
    for (size_t at = 0; at < pcm.size(); at += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - at));
        sornak_stream_update u{};
        if (arch_ops.stream_feed(l.session.get(), pcm.data() + at, n, &u) != SORNAK_STATUS_OK) return false;
        if (last) *last = u;
    }
    return true;
}

TEST(VoxtralRealtimeStream, ExtensionIsChecked) {
    const Loaded l = designed({kPad, kHello, kEos});
    ASSERT_TRUE(l.session);
    EXPECT_TRUE(arch_ops.ext_supported(l.model.get(), SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_VRST));
    EXPECT_FALSE(arch_ops.ext_supported(l.model.get(), SORNAK_EXT_KIND_RUN, SORNAK_EXT_TAG_VRST));
    EXPECT_FALSE(arch_ops.ext_supported(l.model.get(), SORNAK_EXT_KIND_STREAM, SORNAK_EXT_TAG_PKST));
    struct Case {
        sornak_voxtral_realtime_stream_ext e;
        sornak_status status;
        int32_t delay = 0;
        int32_t interval = 0;
    };
    sornak_voxtral_realtime_stream_ext other = ext(-1, -1);
    other.header.tag = SORNAK_EXT_TAG_PKST;
    const Case cases[] = {
        {ext(-1, -1), SORNAK_STATUS_OK, 6, 1000},       {ext(30, 0), SORNAK_STATUS_OK, 30, 0},
        {ext(15, 250), SORNAK_STATUS_OK, 15, 250},      {ext(1, -1), SORNAK_STATUS_OK, 1, 1000},
        {ext(0, -1), SORNAK_STATUS_INVALID_ARGUMENT},   {ext(16, -1), SORNAK_STATUS_INVALID_ARGUMENT},
        {ext(29, -1), SORNAK_STATUS_INVALID_ARGUMENT},  {ext(-2, -1), SORNAK_STATUS_INVALID_ARGUMENT},
        {ext(30, -2), SORNAK_STATUS_INVALID_ARGUMENT},  {ext(30, 0, 20), SORNAK_STATUS_BAD_STRUCT_SIZE},
        {ext(30, 0, 8), SORNAK_STATUS_BAD_STRUCT_SIZE}, {other, SORNAK_STATUS_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::to_string(c.e.delay_tokens) + " " + std::to_string(c.e.interval_ms));
        sornak_stream_params p{sizeof(sornak_stream_params), &c.e};
        EXPECT_EQ(arch_ops.stream_validate(l.session.get(), nullptr, &p), c.status);
        EXPECT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, &p), c.status);
        if (c.status != SORNAK_STATUS_OK) continue;
        EXPECT_EQ(l.s().stream_delay, c.delay);
        EXPECT_EQ(l.s().stream_interval_ms, c.interval);
        EXPECT_EQ(l.s().ada_delay, c.delay);
    }
    // Without parameters: the model's delay and one pass a second.
    ASSERT_EQ(arch_ops.stream_begin(l.session.get(), nullptr, nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().stream_delay, 6);
    EXPECT_EQ(l.s().stream_interval_ms, 1000);
}

TEST(VoxtralRealtimeStream, FinalTranscriptEqualsTheOfflineRun) {
    struct Case {
        const char * what;
        std::vector<int32_t> cycle;
        int n_samples;
        size_t piece;
    };
    const Case cases[] = {
        {"answer with an end", {kPad, kHello, kWorld, kEos}, 16000, 1000},
        {"no end: every position", {kPad, kHello, kWorld}, 16000, 3333},
        {"a stream shorter than the delay", {kPad, kHello, kWorld}, 1500, 700},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = designed(c.cycle);
        ASSERT_TRUE(l.session);
        const std::vector<float> pcm = tone(c.n_samples);
        ASSERT_EQ(sornak_run(l.session.get(), pcm.data(), c.n_samples, nullptr), SORNAK_STATUS_OK);
        const std::string offline = sornak_full_text(l.session.get());
        ASSERT_EQ(begin(l, ext(30, 0)), SORNAK_STATUS_OK);
        sornak_stream_update u{};
        ASSERT_TRUE(feed(l, pcm, c.piece, &u));
        EXPECT_EQ(u.received_ms, c.n_samples * 1000 / 16000);
        EXPECT_EQ(u.latency_ms, 0);
        ASSERT_EQ(arch_ops.stream_finish(l.session.get(), &u), SORNAK_STATUS_OK);
        EXPECT_EQ(u.text_changed, 1);
        EXPECT_EQ(u.received_ms, c.n_samples * 1000 / 16000);
        EXPECT_EQ(u.covered_ms, u.received_ms);
        EXPECT_EQ(l.s().text, offline);
        ASSERT_EQ(l.s().segments.size(), 1u);
        EXPECT_EQ(l.s().segments[0].t1_ms, c.n_samples * 1000 / 16000);
    }
}

// Streams a second with dumping on; reports through its exit code.
TEST(VoxtralRealtimeStreamProbe, DISABLED_DumpingStream) {
    const Loaded l = designed({kPad, kHello, kWorld, kEos});
    if (!l.session || begin(l, ext(30, 0)) != SORNAK_STATUS_OK) std::_Exit(2);
    sornak_stream_update u{};
    if (!feed(l, tone(16000), 1000)) std::_Exit(3);
    std::_Exit(arch_ops.stream_finish(l.session.get(), &u) == SORNAK_STATUS_OK ? 0 : 4);
}

// SORNAK_DUMP_DIR is read once per process: the dumping stream goes in a process started afresh.
// The stream's embeddings are dumped as the offline run's are: one row of 32 values per audio
// token, the shape outermost first.
TEST(VoxtralRealtimeStream, DumpsItsEmbeddingsRowByRow) {
    const test::TempDir dir;
    const auto r = test::run_test_afresh({{"SORNAK_DUMP_DIR", dir.path().string()}},
                                         "VoxtralRealtimeStreamProbe.DISABLED_DumpingStream");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t values = test::read_f32(dir.path() / "proj.out.f32").size();
    ASSERT_GT(values, 0u);
    ASSERT_EQ(values % 32, 0u);
    EXPECT_EQ(test::dump_shape(dir.path() / "proj.out.json"), "[" + std::to_string(values / 32) + ", 32]");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "stream.logits_raw.f32"));
}

TEST(VoxtralRealtimeStream, RetainedAudioStaysBoundedAndTheIntervalGatesPasses) {
    VoxtralRealtimeFixture f;
    f.dec_window = 64;
    const Loaded l = designed({kPad, kHello, kWorld}, f);
    ASSERT_TRUE(l.session);
    ASSERT_EQ(begin(l, ext(6, 500)), SORNAK_STATUS_OK);
    const std::vector<float> pcm = tone(16000 * 6);
    size_t most_pcm = 0, most_embeds = 0;
    int passes = 0;
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        const int32_t before = l.s().mel_frames_consumed;
        sornak_stream_update u{};
        ASSERT_EQ(arch_ops.stream_feed(l.session.get(), pcm.data() + at, 1600, &u), SORNAK_STATUS_OK);
        passes += l.s().mel_frames_consumed != before ? 1 : 0;
        most_pcm = std::max(most_pcm, l.s().stream_pcm.size());
        most_embeds = std::max(most_embeds, l.s().stream_embeds.size() / 32);
    }
    // A pass every 8000 samples: every fifth feed of 1600.
    EXPECT_EQ(passes, 12);
    // At most the samples of two intervals (those of the last pass are dropped by the next), and
    // the embeddings of the prompt before the decoder starts.
    EXPECT_LT(most_pcm, 2u * 8000u + 2000u);
    EXPECT_LE(most_embeds, 39u + 8u);
    EXPECT_LE(l.s().stream_embeds.size() / 32, 8u);
    EXPECT_GT(l.s().stream_tokens.size(), 40u);
    // A feed without samples is no error.
    EXPECT_EQ(arch_ops.stream_feed(l.session.get(), nullptr, 0, nullptr), SORNAK_STATUS_OK);
}

TEST(VoxtralRealtimeStream, PositionCapIsReportedOnce) {
    VoxtralRealtimeFixture f;
    f.max_position = 70;
    const Loaded l = designed({kPad, kHello, kWorld}, f);
    ASSERT_TRUE(l.session);
    ASSERT_EQ(begin(l, ext(6, 0)), SORNAK_STATUS_OK);
    test::LogCapture log;
    ASSERT_TRUE(feed(l, tone(64000), 4000));
    const std::string text = l.s().text;
    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().truncated, 1);
    EXPECT_EQ(l.s().text, text);
    int warnings = 0;
    for (const std::string & line : log.lines)
        warnings += line.find("voxtral_realtime: output truncated at the 70-token context cap") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    // Prompt 39 positions, then one token per position up to the cap.
    EXPECT_EQ(l.s().stream_tokens.size(), 70u - 39u + 1u);
}

TEST(VoxtralRealtimeStream, StreamsThatCannotBeFedAreRefused) {
    const Loaded l = designed({kPad, kHello, kWorld});
    ASSERT_TRUE(l.session);
    const std::vector<float> pcm = tone(4000);
    // Never begun, and after a reset.
    EXPECT_EQ(arch_ops.stream_feed(l.session.get(), pcm.data(), 4000, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch_ops.stream_finish(l.session.get(), nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(begin(l, ext(6, 0)), SORNAK_STATUS_OK);
    ASSERT_TRUE(feed(l, pcm, 4000));
    arch_ops.stream_reset(l.session.get());
    EXPECT_EQ(l.s().enc_kv.k, nullptr);
    EXPECT_EQ(arch_ops.stream_feed(l.session.get(), pcm.data(), 4000, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    // A pass that fails loses audio: every later feed fails until the stream is begun again.
    ASSERT_EQ(begin(l, ext(6, 0)), SORNAK_STATUS_OK);
    ASSERT_TRUE(feed(l, pcm, 4000));
    fail_graph_allocations_after(0);
    EXPECT_EQ(arch_ops.stream_feed(l.session.get(), pcm.data(), 4000, nullptr), SORNAK_STATUS_OUT_OF_MEMORY);
    fail_graph_allocations_after(-1);
    EXPECT_EQ(arch_ops.stream_feed(l.session.get(), pcm.data(), 4000, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(arch_ops.stream_finish(l.session.get(), nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(begin(l, ext(6, 0)), SORNAK_STATUS_OK);
    EXPECT_TRUE(feed(l, pcm, 4000));
}

TEST(VoxtralRealtimeStream, AWideEncoderWindowKeepsStreaming) {
    VoxtralRealtimeFixture f;
    f.enc_window = 1100;
    f.dec_window = 64;
    const Loaded l = designed({kPad, kHello, kEos}, f);
    ASSERT_TRUE(l.session);
    ASSERT_EQ(begin(l, ext(6, 0)), SORNAK_STATUS_OK);
    EXPECT_GE(l.s().enc_kv.n_ctx, 1100 + 512);
    // Pieces of 12 s: chunks of 512 frames once the cache is full.
    ASSERT_TRUE(feed(l, tone(16000 * 60), 16000 * 12));
    EXPECT_GT(l.s().enc_rows_dropped, 0);
    ASSERT_EQ(arch_ops.stream_finish(l.session.get(), nullptr), SORNAK_STATUS_OK);
    EXPECT_EQ(l.s().text, "hello");
}

}  // namespace
}  // namespace sornak::voxtral_realtime
