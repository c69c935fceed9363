// The voice-activity table reached through the descriptor: probabilities against the numpy
// reference, both file forms alike, the stream carried across calls however it is cut, resets,
// the calls it refuses, and an abort that leaves the stream as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/model.h"
#include "arch/silero_vad/vad_harness.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/silero_fixture.h"

namespace sornak::silero_vad {
namespace {

using harness::Loaded;
using harness::VadStream;
using sornak::test::SileroBin;
using sornak::test::SileroFixture;

const std::string kRef = std::string(SORNAK_TEST_PYTHON_DIR) + "/silero_vad_ref.py";

std::string hparams_py(const SileroFixture & f) {
    std::string strides;
    for (const int32_t s : f.strides) strides += std::to_string(s) + ",";
    return "hp = {'n_fft': " + std::to_string(f.n_fft) + ", 'hop': " + std::to_string(f.hop_length) +
           ", 'frame': " + std::to_string(f.frame_samples) + ", 'context': " + std::to_string(f.context_samples) +
           ", 'reflect': " + std::to_string(f.reflect_pad) + ", 'strides': [" + strides +
           "], 'hidden': " + std::to_string(f.lstm_hidden) + "}\n";
}

// The reference probabilities of n frames from a fresh stream.
std::vector<float> reference(const SileroFixture & f, const std::vector<float> & pcm, int64_t n) {
    auto in = harness::weight_arrays(f);
    in["pcm"] = sornak::test::Array{{static_cast<int64_t>(pcm.size())}, pcm};
    const auto out = sornak::test::run_numpy(
        hparams_py(f) + "outputs['p'] = ref.probabilities(inputs, hp, inputs['pcm'], " + std::to_string(n) + ")[0]\n",
        in, kRef);
    return out.at("p").data;
}

TEST(SileroVadProcess, ProbabilitiesMatchTheReference) {
    struct Case {
        const char * label;
        SileroFixture fixture;
        int64_t frames;
    };
    for (const Case & c : {Case{"legacy geometry", SileroFixture{}, 300}, Case{"small", SileroFixture::small(), 40}}) {
        SCOPED_TRACE(c.label);
        const Loaded l = harness::load_gguf(c.fixture);
        ASSERT_EQ(l.status, SORNAK_STATUS_OK);
        const std::vector<float> pcm = harness::stream_audio(c.frames, c.fixture.frame_samples, 7);
        VadStream stream(l.model.get());
        const std::vector<float> probs = stream.process(pcm, 0, c.frames);
        const std::vector<float> want = reference(c.fixture, pcm, c.frames);
        sornak::test::expect_close(probs, want, 1e-6f);
        // Random weights still have to give a detector whose answer moves with the audio.
        float lo = 1.0f, hi = 0.0f;
        for (const float p : probs) lo = std::min(lo, p), hi = std::max(hi, p);
        EXPECT_GT(hi - lo, 0.02f) << lo << " " << hi;
    }
}

TEST(SileroVadProcess, LegacyFileAndGgufOfTheSameWeightsAgree) {
    SileroFixture f;
    f.f16 = {"frontend.stft_basis", "enc.2.conv.weight", "lstm.weight_ih", "lstm.bias_hh", "head.weight"};
    SileroBin bin = SileroBin::from(f);
    bin.version[0] = 6, bin.version[1] = 2, bin.version[2] = 0;
    const Loaded gguf = harness::load_gguf(f), legacy = harness::load_bin(bin);
    ASSERT_EQ(gguf.status, SORNAK_STATUS_OK);
    ASSERT_EQ(legacy.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = harness::stream_audio(40, 512, 8);
    VadStream a(gguf.model.get()), b(legacy.model.get());
    EXPECT_EQ(a.process(pcm, 0, 40), b.process(pcm, 0, 40));
}

TEST(SileroVadProcess, ProbabilitiesDoNotDependOnHowTheStreamIsCut) {
    const Loaded l = harness::load_gguf(SileroFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = harness::stream_audio(300, 512, 9);
    VadStream whole(l.model.get());
    const std::vector<float> want = whole.process(pcm, 0, 300);
    const std::vector<std::vector<int64_t>> cuts = {{256, 44}, {3, 1, 100, 196}, std::vector<int64_t>(300, 1)};
    for (const auto & cut : cuts) {
        SCOPED_TRACE(cut.size());
        VadStream stream(l.model.get());
        std::vector<float> got;
        int64_t first = 0;
        for (const int64_t n : cut) {
            const std::vector<float> part = stream.process(pcm, first, n);
            got.insert(got.end(), part.begin(), part.end());
            first += n;
        }
        sornak::test::expect_close(got, want, 1e-6f);
    }
}

TEST(SileroVadProcess, WritesOneProbabilityPerFrameAndNothingForNoFrames) {
    const Loaded l = harness::load_gguf(SileroFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const sornak_vad_ops & ops = harness::vad_table(l.model.get());
    const std::vector<float> pcm = harness::stream_audio(8, 512, 10);
    VadStream fresh(l.model.get());
    const std::vector<float> want = fresh.process(pcm, 0, 3);

    VadStream stream(l.model.get());
    for (const int64_t n : {int64_t{0}, int64_t{-5}}) {
        std::vector<float> probs(4, -1.0f);
        EXPECT_EQ(ops.process(stream.session(), nullptr, n, probs.data()), SORNAK_STATUS_OK);
        EXPECT_EQ(probs, std::vector<float>(4, -1.0f));
    }
    // Three frames go through a graph of four; the fourth slot is not written.
    std::vector<float> probs(4, -1.0f);
    ASSERT_EQ(ops.process(stream.session(), pcm.data(), 3, probs.data()), SORNAK_STATUS_OK);
    EXPECT_EQ(std::vector<float>(probs.begin(), probs.begin() + 3), want);
    EXPECT_EQ(probs[3], -1.0f);
    EXPECT_EQ(dynamic_cast<Session *>(stream.session())->graph_width, 4);
}

TEST(SileroVadProcess, ResetPutsTheStreamBackToItsStart) {
    const Loaded l = harness::load_gguf(SileroFixture::small());
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = harness::stream_audio(6, 128, 11);
    VadStream stream(l.model.get());
    const std::vector<float> first = stream.process(pcm, 0, 6);
    // Without a reset the context tail and the LSTM state of the first call carry on.
    const std::vector<float> again = stream.process(pcm, 0, 6);
    EXPECT_GT(std::fabs(again[0] - first[0]), 1e-4f);
    stream.reset();
    EXPECT_EQ(stream.process(pcm, 0, 6), first);
}

TEST(SileroVadProcess, RefusesACallItCannotServe) {
    const Loaded l = harness::load_gguf(SileroFixture::small()), other = harness::load_gguf(SileroFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    ASSERT_EQ(other.status, SORNAK_STATUS_OK);
    const sornak_vad_ops & ops = harness::vad_table(l.model.get());
    const std::vector<float> pcm = harness::stream_audio(2, 512, 12);
    std::vector<float> probs(2, -1.0f);

    // A session never reset has no state to write into.
    std::unique_ptr<sornak_vad_session> never_reset(ops.session_new());
    never_reset->model = l.model.get();
    {
        sornak::test::LogCapture log;
        EXPECT_EQ(ops.process(never_reset.get(), pcm.data(), 2, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(log.lines,
                  std::vector<std::string>{"3 silero_vad: session was not reset for its model before processing"});
    }
    // Nor one reset for another model, of another geometry or of the same, until it is reset again.
    const Loaded twin = harness::load_gguf(SileroFixture::small());
    ASSERT_EQ(twin.status, SORNAK_STATUS_OK);
    for (sornak_model * next : {other.model.get(), twin.model.get()}) {
        VadStream moved(l.model.get());
        moved.session()->model = next;
        EXPECT_EQ(ops.process(moved.session(), pcm.data(), 1, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
        moved.reset();
        EXPECT_EQ(ops.process(moved.session(), pcm.data(), 1, probs.data()), SORNAK_STATUS_OK);
        probs.assign(2, -1.0f);
    }

    sornak::test::LogCapture quiet;
    VadStream stream(l.model.get());
    EXPECT_EQ(ops.process(stream.session(), nullptr, 2, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.process(stream.session(), pcm.data(), 2, nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.process(nullptr, pcm.data(), 2, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
    sornak_vad_session foreign;  // not a detector session
    foreign.model = l.model.get();
    ops.reset(&foreign);
    EXPECT_EQ(ops.process(&foreign, pcm.data(), 2, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
    std::unique_ptr<sornak_vad_session> no_model(ops.session_new());
    ops.reset(no_model.get());
    EXPECT_EQ(ops.process(no_model.get(), pcm.data(), 2, probs.data()), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(quiet.lines.empty()) << ::testing::PrintToString(quiet.lines);
    EXPECT_EQ(probs, std::vector<float>(2, -1.0f));
}

// Answers 0 until its call number `stop_at` (1-based), then 1.
struct AbortAfter {
    int stop_at = 0;
    int calls = 0;
    static int ask(void * self) {
        auto * a = static_cast<AbortAfter *>(self);
        return ++a->calls >= a->stop_at ? 1 : 0;
    }
};

TEST(SileroVadProcess, AnAbortStopsBetweenBlocksAndTheCallConsumesNothing) {
    const Loaded l = harness::load_gguf(SileroFixture{});
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const std::vector<float> pcm = harness::stream_audio(610, 512, 13);
    VadStream fresh(l.model.get());
    const std::vector<float> want = fresh.process(pcm, 0, 600);
    const std::vector<float> then = fresh.process(pcm, 600, 10);

    VadStream stream(l.model.get());
    AbortAfter abort{2};
    stream.session()->abort_callback = AbortAfter::ask;
    stream.session()->abort_user_data = &abort;
    sornak_status st = SORNAK_STATUS_OK;
    const std::vector<float> partial = stream.process(pcm, 0, 600, &st);
    EXPECT_EQ(st, SORNAK_STATUS_ABORTED);
    EXPECT_EQ(abort.calls, 2);
    EXPECT_EQ(stream.session()->aborted, 1);
    EXPECT_EQ(std::vector<float>(partial.begin(), partial.begin() + 256),
              std::vector<float>(want.begin(), want.begin() + 256));
    EXPECT_EQ(std::vector<float>(partial.begin() + 256, partial.end()), std::vector<float>(344, -1.0f));

    // The stream is where it was before the aborted call: feeding the same frames again gives what
    // an uninterrupted stream gives, and the success clears the flag.
    stream.session()->abort_callback = nullptr;
    EXPECT_EQ(stream.process(pcm, 0, 600), want);
    EXPECT_EQ(stream.session()->aborted, 0);
    EXPECT_EQ(stream.process(pcm, 600, 10), then);

    // An abort before the first block writes nothing.
    AbortAfter at_once{1};
    stream.session()->abort_callback = AbortAfter::ask;
    stream.session()->abort_user_data = &at_once;
    EXPECT_EQ(stream.process(pcm, 0, 5, &st), std::vector<float>(5, -1.0f));
    EXPECT_EQ(st, SORNAK_STATUS_ABORTED);
}

}  // namespace
}  // namespace sornak::silero_vad
