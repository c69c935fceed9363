// Long audio through the public API: half an hour runs, with the run's compute memory growing in
// step with the audio where the attention is windowed; a length whose attention could never fit
// in the machine's memory is refused before any work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sornak.h"
#include "support/gguf_writer.h"
#include "support/handles.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {
namespace {

constexpr int kSampleRate = 16000;

class LongAudioTest : public ::testing::Test {
  protected:
    // A CTC model (its decoding is one matrix product, so the encoder dominates).
    void load(ParakeetFixture f) {
        f.head = ParakeetHead::kCtc;
        const std::string path = dir_.file("model.gguf");
        f.write(path);
        sornak_model * m = nullptr;
        ASSERT_EQ(sornak_model_load_file(path.c_str(), nullptr, &m), SORNAK_STATUS_OK);
        model_.reset(m);
        sornak_session_params sp;
        sornak_session_params_init(&sp);
        sp.n_threads = 4;
        sornak_session * s = nullptr;
        ASSERT_EQ(sornak_session_init(m, &sp, &s), SORNAK_STATUS_OK);
        session_.reset(s);
    }

    // Megabytes of compute buffer the run's scheduler reported, over every back end.
    static double sched_megabytes(const LogCapture & log) {
        double mb = 0;
        for (const std::string & line : log.lines) {
            const size_t at = line.find("sched buffer");
            if (at == std::string::npos) continue;
            const size_t arrow = line.find("-> ", at);
            if (arrow != std::string::npos) mb += std::strtod(line.c_str() + arrow + 3, nullptr);
        }
        return mb;
    }

    TempDir dir_;
    std::unique_ptr<sornak_model, ModelFree> model_;
    std::unique_ptr<sornak_session, SessionFree> session_;
};

TEST_F(LongAudioTest, HalfAnHourRunsWithComputeMemoryInStepWithTheAudio) {
    load(ParakeetFixture{});  // full attention in the file: windowed [256, 256] at these lengths
    ASSERT_TRUE(session_);
    double mb[2] = {0, 0};
    const int seconds[2] = {900, 1800};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(seconds[i]);
        const std::vector<float> pcm =
            random_values(static_cast<size_t>(kSampleRate) * seconds[i], 3 + static_cast<uint64_t>(i), 0.3f);
        LogCapture log;
        ASSERT_EQ(sornak_run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
        EXPECT_GT(sornak_n_tokens(session_.get()), 0);
        mb[i] = sched_megabytes(log);
        ASSERT_GT(mb[i], 0.0);
    }
    // Twice the audio, at most about twice the memory: nothing grows with the square of the length.
    EXPECT_LT(mb[1], 2.2 * mb[0]) << mb[0] << " MB, then " << mb[1] << " MB";
}

TEST_F(LongAudioTest, ALengthThatCannotFitIsRefusedBeforeAnyWork) {
    // An unlimited left context keeps every frame in every query's view: the attention scores grow
    // with the square of the length.
    ParakeetFixture f;
    f.att_context_style = "chunked_limited";
    f.att_context_left = -1;
    f.att_context_right = 1;
    load(f);
    ASSERT_TRUE(session_);

    // Frames whose position scores alone (heads × 2T × T floats) take twice the machine's memory.
    const double memory = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double frames = std::sqrt(memory / (f.n_heads * static_cast<double>(sizeof(float))));
    const double samples = frames * 8 * 160;
    if (samples > INT_MAX) GTEST_SKIP() << "this machine's memory fits every length the API takes";

    const std::vector<float> pcm(static_cast<size_t>(samples), 0.0f);
    LogCapture log;
    EXPECT_EQ(sornak_run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr),
              SORNAK_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("parakeet run: ")) << "no message";
    EXPECT_TRUE(log.contains("of memory"));
    sornak_timings t;
    sornak_timings_init(&t);
    ASSERT_EQ(sornak_get_timings(session_.get(), &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.frontend_ms, 0.0f);  // no features were computed
    EXPECT_EQ(sornak_n_tokens(session_.get()), 0);

    // A short run on the same session still works.
    const std::vector<float> second = random_values(kSampleRate, 9, 0.3f);
    EXPECT_EQ(sornak_run(session_.get(), second.data(), static_cast<int>(second.size()), nullptr), SORNAK_STATUS_OK);
}

}  // namespace
}  // namespace sornak::test
