// Front-end speed: features of 30 s of audio, printed as milliseconds per second of audio (best
// of several runs), for the common configurations on one thread and on the default count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/fbank.h"
#include "audio/mel.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr double kSeconds = 30.0;
constexpr int kRuns = 15;

// Makes 30 * 16000 = 480,000 samples: a 180 Hz tone whose amplitude swings between 0 and 0.6, plus
// weak noise. The fixed seed gives every configuration the same input.
std::vector<float> audio() {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(static_cast<size_t>(kSeconds * kSampleRate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180.0 * t) * (1.0 + std::sin(t * 7.0))) +
               noise(rng);
    }
    return x;
}

// Keeps the minimum, since other load on the machine can only lengthen a run. Dividing by the 30 s
// of audio makes a best run of 60 ms print as 2.0000.
void report(const std::string & what, const std::function<void()> & run) {
    run();  // warm-up
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    printf("%s: %.4f ms per second of audio\n", what.c_str(), best / kSeconds);
}

}  // namespace

int main() {
    const std::vector<float> x = audio();
    struct MelCase {
        const char * name;
        int n_fft, n_mels;
        const char * pad;
        const char * normalize;
    };
    for (const MelCase c : {MelCase{"log-mel n_fft 512, 128 mels", 512, 128, "constant", "per_feature"},
                            MelCase{"log-mel n_fft 512, 80 mels", 512, 80, "constant", "per_feature"},
                            MelCase{"log-mel n_fft 400, 80 mels", 400, 80, "reflect", "per_utterance"},
                            MelCase{"log-mel n_fft 400, 128 mels", 400, 128, "reflect", "per_utterance"}}) {
        sornak::MelConfig config;
        config.n_fft = c.n_fft, config.n_mels = c.n_mels, config.pad_mode = c.pad, config.normalize = c.normalize;
        // Built once per case and outside report(), so its construction is not in the timings.
        const sornak::MelFrontend fe(config);
        // A count of 0 selects the default number of threads.
        for (int threads : {1, 0}) {
            // Declared outside the timed call, so storage grown in the warm-up can serve the later
            // runs.
            std::vector<float> out;
            int n_mels = 0, n_frames = 0;
            report(std::string(c.name) + (threads == 1 ? ", 1 thread" : ", default threads"),
                   [&] { fe.compute(x.data(), x.size(), out, n_mels, n_frames, threads, 0); });
        }
    }
    sornak::FbankConfig fb;
    // At 16 kHz a frame of 400 samples is 25 ms and a shift of 160 is 10 ms.
    fb.n_mels = 80, fb.sample_rate = kSampleRate, fb.frame_length = 400, fb.frame_shift = 160;
    // The feature dimension is n_mels times lfr_m, 80 * 7 = 560, so a change to either must change
    // it too.
    fb.lfr_m = 7, fb.lfr_n = 6, fb.feature_dim = 560;
    // The configuration is moved from here and must not be read afterwards.
    const sornak::FbankFrontend fbank(std::move(fb));
    // Unlike the log-mel cases, the second count is a fixed 8, which the label prints.
    for (int threads : {1, 8}) {
        std::vector<float> out;
        report(std::string("filter-bank 80 mels, lfr 7/6, ") + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"),
               [&] { fbank.compute(x.data(), x.size(), out, threads); });
    }
    return 0;
}
