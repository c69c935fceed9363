// The log-mel front end: mono float samples in, normalised log-mel features out (mel-major).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/bands.h"
#include "audio/fft.h"

namespace sornak {

// Settings of a log-mel front end. A loader starts from these values and overwrites what its
// model file sets (the `stt.frontend.` keys, the tensors "frontend.mel_filterbank" and
// "frontend.window").
struct MelConfig {
    int32_t sample_rate = 16000;  // Hz; places the computed mel filters
    int32_t n_mels = 128;
    int32_t n_fft = 512;  // analysis frame length
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;  // 0 switches it off
    float f_min = 0.0f;          // edges of the computed filter bank, Hz
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";       // "constant", "none", anything else reflects
    std::string window = "hann_symmetric";  // "hann_periodic", "hamming_periodic", else symmetric Hann
    std::string normalize = "per_feature";  // "per_utterance", "global", "sentence_mean", "none", else per_feature
    float global_log_mel_max = 1.5f;        // the fixed maximum of "global"
    std::vector<float> mel_filterbank;      // n_mels rows of n_fft/2 + 1 weights; empty: computed
    float log_floor = 0.0f;                 // clamp before the logarithm; ≤ 0: the default guard
    float top_db = 0.0f;                    // dynamic-range limit of "sentence_mean"; ≤ 0: none
    std::vector<float> window_values;       // up to win_length weights; empty: the built-in window
    bool ceil_frame_count = false;          // padded modes: ceil(n / hop) frames instead of n / hop + 1
};

// Why no front end can be built from `config` (a size, a table of the wrong size, an empty mel
// band), or an empty string when one can. A loader reports the reason and fails the load; the
// constructor refuses such a config.
std::string mel_config_problem(const MelConfig & config);

// Immutable after construction; compute() may run on several threads at once.
class MelFrontend {
  public:
    // Throws std::invalid_argument when mel_config_problem() finds a problem.
    explicit MelFrontend(const MelConfig & config);

    // Features of `n_samples` samples into `out`, mel-major: element m·F + t is band m of frame t,
    // with n_mels_out = n_mels and n_frames_out = F. `n_threads` ≤ 0 means the engine's default
    // (threads_or_default); a short input gets fewer workers (frame_workers). `n_keep_frames` (for "per_utterance"
    // and "global") is the number of frames kept and measured, ≤ 0 meaning all but the last. Returns 0, or 1 (outputs
    // untouched) for a null pointer, too few samples for the frame rule, or a kept-frame count outside 1 … F. Throws on
    // allocation failure or when a worker thread cannot start (after joining all).
    int compute(const float * pcm, size_t n_samples, std::vector<float> & out, int & n_mels_out, int & n_frames_out,
                int n_threads, int n_keep_frames) const;

    const MelConfig & config() const { return config_; }
    int n_bins() const { return n_bins_; }
    const std::vector<double> & window() const { return window_; }         // n_fft weights
    const std::vector<float> & filterbank() const { return filterbank_; }  // n_mels × n_bins
    const std::vector<BandRange> & band_ranges() const { return ranges_; }

  private:
    enum class Pad { kReflect, kConstant, kNone };
    enum class Norm { kPerFeature, kPerUtterance, kGlobal, kSentenceMean, kNone };

    float log_of(float power) const;
    template <typename Sample>
    std::vector<Sample> padded_signal(const float * pcm, size_t n, size_t min_length) const;
    void log_mel_frames(const float * pcm, size_t n, int n_frames, int n_threads, std::vector<float> & log_mel) const;
    int normalise(const std::vector<float> & log_mel, size_t n_samples, int n_frames, int n_keep_frames, int n_threads,
                  std::vector<float> & out) const;

    MelConfig config_;
    int n_bins_;
    Pad pad_;
    Norm norm_;
    std::vector<double> window_;
    std::vector<float> filterbank_;
    std::vector<BandRange> ranges_;
    std::optional<RealFft> fft_;                // power-of-two n_fft
    std::vector<float> cos_table_, sin_table_;  // other n_fft
};

}  // namespace sornak
