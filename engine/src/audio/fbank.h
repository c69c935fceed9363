// The filter-bank front end: log energies of an HTK-formula mel bank over Hamming-windowed frames
// (DC removed, pre-emphasised, no padding), stacked at a lower frame rate and optionally shifted
// and scaled per column (CMVN).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/bands.h"

namespace sornak {

struct FbankConfig {
    int32_t n_mels = 0;
    int32_t sample_rate = 0;       // Hz; places the mel filters
    int32_t frame_length = 0;      // samples per analysis frame
    int32_t frame_shift = 0;       // samples between frames
    int32_t lfr_m = 1;             // frames stacked into one output row
    int32_t lfr_n = 1;             // input frames between output rows
    int32_t feature_dim = 0;       // output row width: n_mels × lfr_m
    bool upscale_samples = false;  // samples × 32768 before anything else
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feature_dim values added to a row (with apply_cmvn)
    std::vector<float> cmvn_scale;  // feature_dim values a row is then multiplied by
};

// Why no front end can be built from `config` (a size below 1, a row width other than
// n_mels × lfr_m, CMVN vectors that are not feature_dim long), or an empty string.
std::string fbank_config_problem(const FbankConfig & config);

// Immutable after construction; compute() may run on several threads at once.
class FbankFrontend {
  public:
    // Takes over the CMVN vectors (the record is left with empty ones). Throws
    // std::invalid_argument when fbank_config_problem() finds a problem.
    explicit FbankFrontend(FbankConfig && config);

    // Output rows of `n_samples` samples into `out` (row-major, feature_dim values a row); returns
    // the row count, 0 (and an empty `out`) for a null pointer or fewer samples than one frame.
    // `n_threads` > 1 spreads the frames over that many workers.
    int compute(const float * pcm, size_t n_samples, std::vector<float> & out, int n_threads = 1) const;

    const FbankConfig & config() const { return config_; }
    int fft_size() const { return fft_size_; }
    const std::vector<float> & mel_bank() const { return bank_; }  // n_mels × (fft_size/2 + 1)
    const std::vector<float> & window() const { return window_; }  // frame_length weights

  private:
    FbankConfig config_;
    int fft_size_;
    std::vector<float> bank_;
    std::vector<BandRange> ranges_;
    std::vector<float> window_;
};

}  // namespace sornak
