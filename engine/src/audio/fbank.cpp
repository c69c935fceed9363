/*
 * Turns samples into feature rows in two stages. The constructor checks the configuration and
 * derives the FFT size, filter bank, bin ranges and window, which compute() then only reads.
 * compute() first spreads the frames over workers that each fill their own rows of a shared energy
 * matrix, then stacks those rows on the calling thread and applies CMVN.
 */
#include "audio/fbank.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "audio/fft.h"
#include "audio/frame_rate.h"
#include "backend/threads.h"

namespace sornak {
namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kUpscale = 32768.0f;
constexpr float kEnergyFloor = 1.1920929e-7f;  // single-precision epsilon
constexpr double kLowEdgeHz = 20.0;

// The two functions are inverses of each other; 1000 Hz is about 1000 mel.
double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double htk_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// HTK-formula triangles, linear in Hz, not area-normalised: n_mels rows of fft_size/2 + 1.
std::vector<float> htk_bank(int n_mels, int sample_rate, int fft_size) {
    const int n_bins = fft_size / 2 + 1;
    const double mel_lo = htk_mel(kLowEdgeHz), mel_hi = htk_mel(sample_rate / 2.0);
    // n_mels triangles need n_mels + 2 edge points, hence n_mels + 1 gaps: 80 filters use 81. Each
    // filter's centre is the left edge of the next.
    const double spacing = (mel_hi - mel_lo) / (n_mels + 1);
    std::vector<float> bank(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int j = 0; j < n_mels; ++j) {
        const double left = htk_hz(mel_lo + j * spacing), centre = htk_hz(mel_lo + (j + 1) * spacing),
                     right = htk_hz(mel_lo + (j + 2) * spacing);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / fft_size;
            // Bins exactly on an edge stay 0. A triangle narrower than the bin spacing may contain
            // no bin, and its row is then all zero.
            if (!(f > left && f < right)) continue;
            // With edges 100, 200 and 320 Hz, a bin at 150 Hz gets 50/100 = 0.5 and one at 260 Hz
            // gets 60/120 = 0.5.
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            bank[static_cast<size_t>(j) * static_cast<size_t>(n_bins) + static_cast<size_t>(k)] = static_cast<float>(w);
        }
    }
    return bank;
}

}  // namespace

std::string fbank_config_problem(const FbankConfig & c) {
    char text[160];
    // Comes first because the later checks and compute() divide by some of these values.
    if (c.n_mels < 1 || c.sample_rate < 1 || c.frame_length < 1 || c.frame_shift < 1 || c.lfr_m < 1 || c.lfr_n < 1) {
        return "frontend dimensions must be positive";
    }
    if (std::string rate = frame_rate_problem(c.frame_shift, c.sample_rate); !rate.empty()) return rate;
    // Has to precede the doubling loop below, which could otherwise overflow int for a very long
    // frame.
    if (c.frame_length > kMaxFftSize) return "frontend frame length is too large";
    // Smallest power of two that holds a frame, found as in the constructor: 400 samples give 512,
    // so 257 bins.
    int fft_size = 1;
    while (fft_size < c.frame_length) fft_size *= 2;
    if (c.n_mels > fft_size / 2 + 1) {
        snprintf(text, sizeof text, "frontend num_mels (%d) exceeds the %d FFT bins of frame length %d", c.n_mels,
                 fft_size / 2 + 1, c.frame_length);
        return text;
    }
    // Multiplied in 64 bits, since the product of two large int32 values could wrap and match by
    // accident.
    if (static_cast<int64_t>(c.feature_dim) != static_cast<int64_t>(c.n_mels) * c.lfr_m) {
        snprintf(text, sizeof text, "frontend feature_dim (%d) != num_mels (%d) x lfr_m (%d)", c.feature_dim, c.n_mels,
                 c.lfr_m);
        return text;
    }
    if (c.apply_cmvn) {
        const size_t dim = static_cast<size_t>(c.feature_dim);
        if (c.cmvn_shift.size() != dim || c.cmvn_scale.size() != dim) {
            snprintf(text, sizeof text, "frontend CMVN vectors have %zu and %zu values, expected %zu each",
                     c.cmvn_shift.size(), c.cmvn_scale.size(), dim);
            return text;
        }
    }
    return {};
}

FbankFrontend::FbankFrontend(FbankConfig && config) : config_(std::move(config)), fft_size_(1) {
    // A moved-from vector has an unspecified value, so clearing it is what makes the caller's
    // record reliably empty.
    config.cmvn_shift.clear();
    config.cmvn_scale.clear();
    // Checks the member rather than the parameter, whose vectors have been moved out by now.
    if (const std::string problem = fbank_config_problem(config_); !problem.empty()) {
        throw std::invalid_argument("FbankFrontend: " + problem);
    }
    while (fft_size_ < config_.frame_length) fft_size_ *= 2;
    bank_ = htk_bank(config_.n_mels, config_.sample_rate, fft_size_);
    ranges_ = band_ranges(bank_, fft_size_ / 2 + 1);
    const int n = config_.frame_length;
    window_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // A one-sample window is set to 1 because the formula would divide by n - 1 = 0. Longer
        // windows are symmetric and run from 0.08 at the ends up to 1 in the middle.
        window_[static_cast<size_t>(i)] =
            n == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (n - 1)));
    }
}

int FbankFrontend::compute(const float * pcm, size_t n_samples, std::vector<float> & out, int n_threads) const {
    const size_t frame_length = static_cast<size_t>(config_.frame_length);
    if (!pcm || n_samples < frame_length) {
        out.clear();
        return 0;
    }
    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98. The early return above keeps the unsigned subtraction from wrapping.
    const size_t n_in_frames = (n_samples - frame_length) / static_cast<size_t>(config_.frame_shift) + 1;
    // Keeps the frame count and the stacking indices further down within int.
    if (n_in_frames > static_cast<size_t>(INT_MAX) / static_cast<size_t>(config_.lfr_m)) {
        out.clear();
        return 0;
    }
    const int n_in = static_cast<int>(n_in_frames);
    const int n_mels = config_.n_mels;
    const int n_bins = fft_size_ / 2 + 1;
    const int n = config_.frame_length;
    // n_in is at least 1 here, so the bounds are valid; a thread count of 0 or less becomes 1.
    const int threads = std::clamp(n_threads, 1, n_in);

    // Log energies, frame-major: n_in × n_mels.
    std::vector<float> energies(static_cast<size_t>(n_in) * static_cast<size_t>(n_mels));
    run_workers(threads, [&](int worker) {
        std::vector<float> x(static_cast<size_t>(n));
        std::vector<std::complex<double>> spectrum(static_cast<size_t>(fft_size_));
        std::vector<float> power(static_cast<size_t>(n_bins));
        // Workers take interleaved frames: of 4, worker 1 handles 1, 5, 9 and so on. No two write
        // the same row, so no lock is needed and the result does not depend on the thread count.
        for (int t = worker; t < n_in; t += threads) {
            const float * src = pcm + static_cast<size_t>(t) * static_cast<size_t>(config_.frame_shift);
            const float gain = config_.upscale_samples ? kUpscale : 1.0f;
            double sum = 0.0;
            for (int j = 0; j < n; ++j) {
                x[static_cast<size_t>(j)] = src[j] * gain;
                sum += x[static_cast<size_t>(j)];
            }
            const float mean = static_cast<float>(sum / n);
            for (float & v : x) v -= mean;
            // Runs backwards so that x[j - 1] still holds its unfiltered value when it is used.
            for (int j = n - 1; j >= 1; --j) x[static_cast<size_t>(j)] -= kPreEmphasis * x[static_cast<size_t>(j) - 1];
            // The first sample has no predecessor and stands in for it, leaving 0.03 of its value.
            x[0] -= kPreEmphasis * x[0];
            for (int j = 0; j < n; ++j) {
                spectrum[static_cast<size_t>(j)] = {
                    static_cast<double>(x[static_cast<size_t>(j)] * window_[static_cast<size_t>(j)]), 0.0};
            }
            // The FFT works in place, so the tail still holds the previous frame's spectrum and
            // must be zeroed every time.
            std::fill(spectrum.begin() + n, spectrum.end(), std::complex<double>(0.0, 0.0));
            fft_radix2(spectrum.data(), fft_size_);
            for (int k = 0; k < n_bins; ++k)
                power[static_cast<size_t>(k)] = static_cast<float>(std::norm(spectrum[static_cast<size_t>(k)]));
            float * dst = energies.data() + static_cast<size_t>(t) * static_cast<size_t>(n_mels);
            for (int m = 0; m < n_mels; ++m) {
                const float * row = bank_.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins);
                const float e = static_cast<float>(band_energy(row, power.data(), ranges_[static_cast<size_t>(m)]));
                // The floor keeps the logarithm finite; an empty or silent band comes out near
                // -15.94.
                dst[m] = std::log(std::max(e, kEnergyFloor));
            }
        }
    });

    // Low frame rate: row r stacks lfr_m frames from r·lfr_n - (lfr_m-1)/2, clamped to the ends.
    const int lfr_m = config_.lfr_m, lfr_n = config_.lfr_n;
    // Division rounded up: 98 frames with lfr_n 6 give 16 + 1 = 17 rows.
    const int n_out = n_in / lfr_n + (n_in % lfr_n != 0);
    const int left = (lfr_m - 1) / 2;
    const size_t dim = static_cast<size_t>(config_.feature_dim);
    std::vector<float> rows(dim * static_cast<size_t>(n_out), 0.0f);
    for (int r = 0; r < n_out; ++r) {
        float * row = rows.data() + static_cast<size_t>(r) * dim;
        for (int l = 0; l < lfr_m; ++l) {
            // With lfr_m 7 and lfr_n 6, row 0 wants frames -3 to 3 and gets 0, 0, 0, 0, 1, 2, 3.
            // Of 98 frames, row 16 wants 93 to 99 and repeats frame 97 for the last two.
            const int src = std::clamp(r * lfr_n + l - left, 0, n_in - 1);
            std::copy_n(energies.data() + static_cast<size_t>(src) * static_cast<size_t>(n_mels), n_mels,
                        row + static_cast<size_t>(l) * static_cast<size_t>(n_mels));
        }
        if (config_.apply_cmvn) {
            for (size_t c = 0; c < dim; ++c) row[c] = (row[c] + config_.cmvn_shift[c]) * config_.cmvn_scale[c];
        }
    }
    out = std::move(rows);
    return n_out;
}

}  // namespace sornak
