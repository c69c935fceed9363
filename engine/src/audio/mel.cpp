/*
 * Turns mono samples into normalised log-mel features. The constructor checks the settings,
 * resolves the mode strings to enums, and prepares the window, the filter bank and either the FFTW
 * plan or the mixed-radix tables. compute() then settles the frame count, log_mel_frames() pads,
 * windows, transforms and projects each frame into a frame-major matrix, and normalise() scales
 * that matrix and transposes it to mel-major. Workers share only the read-only members and write
 * to separate frames or separate mel rows, so no step takes a lock here.
 */
#include "audio/mel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/fft.h"
#include "audio/frame_rate.h"
#include "backend/threads.h"

namespace sornak {
namespace {

constexpr float kLog10Floor = 1e-10f;
// Added to the standard deviation, so a row that never changes divides 0 by 1e-5 instead of 0 by
// 0.
constexpr double kStdEpsilon = 1e-5;
constexpr int kTransposeBlock = 64;

// Linear below 1000 Hz and logarithmic above; both branches give 15 at 1000 Hz, so the scale has
// no jump. From there 27 mels multiply the frequency by 6.4: 6400 Hz is mel 42.
double hz_to_slaney_mel(double f) {
    const double log_step = std::log(6.4) / 27.0;
    return f < 1000.0 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) / log_step;
}

// Exact inverse of hz_to_slaney_mel(): the break at 15 and the step must change in both, or the
// filter edges shift.
double slaney_mel_to_hz(double m) {
    const double log_step = std::log(6.4) / 27.0;
    return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * log_step);
}

// Slaney-scale triangles with area normalisation, n_mels rows of n_bins weights.
std::vector<float> slaney_filterbank(const MelConfig & c, int n_bins) {
    const int n_mels = c.n_mels;
    const double mel_lo = hz_to_slaney_mel(c.f_min), mel_hi = hz_to_slaney_mel(c.f_max);
    // Neighbouring triangles share their edges: filter i rises from point i, peaks at i + 1 and
    // ends at i + 2, so n_mels filters need n_mels + 2 points, evenly spaced in mel.
    std::vector<double> hz(static_cast<size_t>(n_mels) + 2);
    for (int i = 0; i < n_mels + 2; ++i) {
        hz[static_cast<size_t>(i)] = slaney_mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (n_mels + 1));
    }
    std::vector<float> bank(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins));
    for (int i = 0; i < n_mels; ++i) {
        const double lo = hz[static_cast<size_t>(i)], mid = hz[static_cast<size_t>(i) + 1],
                     hi = hz[static_cast<size_t>(i) + 2];
        // As the peak height this gives each triangle unit area over Hz: one 100 Hz wide peaks at
        // 0.02.
        const double area = 2.0 / (hi - lo);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
            // The smaller of the rising and falling slopes is the triangle; outside it one slope
            // is negative and the weight becomes 0.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            bank[static_cast<size_t>(i) * static_cast<size_t>(n_bins) + static_cast<size_t>(k)] =
                static_cast<float>(w * area);
        }
    }
    return bank;
}

}  // namespace

// The checks run in order: sizes are known to be positive before anything divides by them or casts
// them to size_t, and the first problem found is the one reported.
std::string mel_config_problem(const MelConfig & c) {
    char text[160];
    if (c.sample_rate < 1 || c.n_mels < 1 || c.n_fft < 1 || c.win_length < 1 || c.hop_length < 1) {
        return "frontend dimensions must be positive";
    }
    if (std::string rate = frame_rate_problem(c.hop_length, c.sample_rate); !rate.empty()) return rate;
    if (c.n_fft < 2) return "frontend n_fft must be at least 2";
    if (c.n_fft > kMaxFftSize) {
        snprintf(text, sizeof text, "frontend n_fft (%d) exceeds the supported %d", c.n_fft, kMaxFftSize);
        return text;
    }
    if (c.win_length > c.n_fft) {
        snprintf(text, sizeof text, "frontend win_length (%d) > n_fft (%d)", c.win_length, c.n_fft);
        return text;
    }
    const size_t n_bins = static_cast<size_t>(c.n_fft) / 2 + 1;
    if (static_cast<size_t>(c.n_mels) > n_bins) {
        snprintf(text, sizeof text, "frontend num_mels (%d) exceeds the %zu FFT bins of n_fft %d", c.n_mels, n_bins,
                 c.n_fft);
        return text;
    }
    // The size must match exactly because rows are addressed as m · n_bins with no further check
    // in the projection.
    if (!c.mel_filterbank.empty() && c.mel_filterbank.size() != static_cast<size_t>(c.n_mels) * n_bins) {
        snprintf(text, sizeof text, "frontend mel filterbank has %zu values, expected %d x %zu",
                 c.mel_filterbank.size(), c.n_mels, n_bins);
        return text;
    }
    // Written as a negated condition so that a NaN edge is refused too. A supplied filter bank
    // makes the edges irrelevant, so they are not checked then.
    if (c.mel_filterbank.empty() && !(c.f_min >= 0.0f && c.f_min < c.f_max)) {
        snprintf(text, sizeof text, "frontend mel band invalid: f_min=%f f_max=%f", c.f_min, c.f_max);
        return text;
    }
    return {};
}

// n_bins_ is computed before the check, but no table is sized from it until the config has passed.
MelFrontend::MelFrontend(const MelConfig & config) : config_(config), n_bins_(config.n_fft / 2 + 1) {
    if (const std::string problem = mel_config_problem(config); !problem.empty()) {
        throw std::invalid_argument("MelFrontend: " + problem);
    }
    const int n_fft = config_.n_fft, win = config_.win_length;
    pad_ = config_.pad_mode == "constant" ? Pad::kConstant : config_.pad_mode == "none" ? Pad::kNone : Pad::kReflect;
    norm_ = config_.normalize == "per_utterance"   ? Norm::kPerUtterance
            : config_.normalize == "global"        ? Norm::kGlobal
            : config_.normalize == "sentence_mean" ? Norm::kSentenceMean
            : config_.normalize == "none"          ? Norm::kNone
                                                   : Norm::kPerFeature;

    window_.assign(static_cast<size_t>(n_fft), 0.0);
    // A window shorter than the frame sits in its middle with zeros on both sides: 400 weights in
    // 512 fill positions 56 to 455.
    const int centred = (n_fft - win) / 2;
    if (config_.window_values.empty()) {
        const double two_pi = 2.0 * std::numbers::pi;
        for (int i = 0; i < win; ++i) {
            double w;
            if (config_.window == "hann_periodic") {
                // The periodic forms divide by win, the symmetric one by win - 1. With 400 weights
                // the periodic Hann peaks at i = 200 and stops short of 0, while the symmetric one
                // returns to 0 at i = 399.
                w = 0.5 - 0.5 * std::cos(two_pi * i / win);
            } else if (config_.window == "hamming_periodic") {
                w = 0.54 - 0.46 * std::cos(two_pi * i / win);
            } else {
                // A one-sample symmetric window has no shape; it passes its sample unchanged.
                w = win == 1 ? 1.0 : 0.5 - 0.5 * std::cos(two_pi * i / (win - 1));
            }
            window_[static_cast<size_t>(centred + i)] = w;
        }
    } else {
        // Without padding, supplied weights start at the frame's first sample, so frame t covers
        // the win_length samples from t · hop, the span by which compute() counts frames.
        const int offset = pad_ == Pad::kNone ? 0 : centred;
        // Surplus weights are ignored and missing ones stay 0. The size is capped at INT_MAX
        // before it is narrowed to int.
        const int count = std::min(win, static_cast<int>(std::min<size_t>(config_.window_values.size(), INT_MAX)));
        for (int i = 0; i < count; ++i)
            window_[static_cast<size_t>(offset + i)] = config_.window_values[static_cast<size_t>(i)];
    }

    filterbank_ = config_.mel_filterbank.empty() ? slaney_filterbank(config_, n_bins_) : config_.mel_filterbank;
    // The namespace is spelled out because the member band_ranges() would otherwise hide the free
    // function.
    ranges_ = sornak::band_ranges(filterbank_, n_bins_);
    // Exactly one of the two transforms is prepared; log_mel_frames() picks its path by whether
    // fft_ is set.
    if (is_power_of_two(n_fft)) {
        fft_.emplace(n_fft);
    } else {
        make_dft_tables(n_fft, cos_table_, sin_table_);
    }
}

// The unit depends on the normalisation: decibels for sentence_mean, log10 for per_utterance and
// global, natural logarithm for the rest. The constants in normalise() rely on these units.
float MelFrontend::log_of(float x) const {
    switch (norm_) {
        case Norm::kSentenceMean:
            // With the default floor, silence comes out as -100 dB.
            return 10.0f * std::log10(std::max(x, config_.log_floor > 0.0f ? config_.log_floor : kLog10Floor));
        case Norm::kPerUtterance:
        case Norm::kGlobal:
            return std::log10(std::max(x, kLog10Floor));
        default:
            // A configured floor clamps, while the default guard is added: a power of 0 then gives
            // about -16.64 instead of minus infinity.
            return config_.log_floor > 0.0f ? std::log(std::max(x, config_.log_floor)) : std::log(x + 0x1p-24f);
    }
}

// Builds the whole padded, pre-emphasised signal in the precision of the transform that reads it.
// Needs n ≥ 1, which the frame rules in compute() ensure.
template <typename Sample>
std::vector<Sample> MelFrontend::padded_signal(const float * pcm, size_t n, size_t min_length) const {
    const size_t h = static_cast<size_t>(config_.n_fft) / 2;
    const size_t left = pad_ == Pad::kNone ? 0 : h;
    const size_t length = pad_ == Pad::kNone ? n + static_cast<size_t>(config_.n_fft - config_.win_length) : n + 2 * h;
    // Zeros beyond the padding keep the last frame inside the buffer whatever the n_fft parity.
    std::vector<Sample> buf(std::max(length, min_length), Sample(0));
    Sample * y = buf.data() + left;
    const Sample pre = static_cast<Sample>(config_.pre_emphasis);
    // The first sample has no predecessor, so it passes without pre-emphasis.
    y[0] = static_cast<Sample>(pcm[0]);
    if (config_.pre_emphasis == 0.0f) {
        for (size_t i = 1; i < n; ++i) y[i] = static_cast<Sample>(pcm[i]);
    } else {
        for (size_t i = 1; i < n; ++i) y[i] = static_cast<Sample>(pcm[i]) - pre * static_cast<Sample>(pcm[i - 1]);
    }
    // Mirrors the already emphasised samples without repeating the edge one: with h = 2, a b c d
    // becomes c b a b c d c b. The reads stay inside the signal only for n ≥ h + 1, which
    // compute() checks.
    if (pad_ == Pad::kReflect) {
        for (size_t i = 0; i < h; ++i) {
            buf[i] = y[h - i];
            y[n + i] = y[n - 2 - i];
        }
    }
    return buf;
}

void MelFrontend::log_mel_frames(const float * pcm, size_t n, int n_frames, int n_threads,
                                 std::vector<float> & log_mel) const {
    const int n_fft = config_.n_fft, n_mels = config_.n_mels;
    const size_t hop = static_cast<size_t>(config_.hop_length);
    // End of the last frame. An odd n_fft can need one sample more than the padding gives: 1600
    // samples, hop 160 and n_fft 401 make 11 frames ending at 2001, but n + 2h is 2000.
    const size_t needed = static_cast<size_t>(n_frames - 1) * hop + static_cast<size_t>(n_fft);
    log_mel.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels));

    // Writes row t of the matrix and nothing else, so workers on different frames never touch the
    // same element.
    auto project = [&](const float * power, int t) {
        float * dst = log_mel.data() + static_cast<size_t>(t) * static_cast<size_t>(n_mels);
        for (int m = 0; m < n_mels; ++m) {
            const float * row = filterbank_.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins_);
            dst[m] = log_of(static_cast<float>(band_energy(row, power, ranges_[static_cast<size_t>(m)])));
        }
    };

    if (fft_) {
        const std::vector<double> signal = padded_signal<double>(pcm, n, needed);
        // Frames are dealt out in turn: of 4 workers, worker 1 takes frames 1, 5, 9 and so on. The
        // stride must equal the number of workers, or frames are skipped or done twice.
        run_workers(n_threads, [&](int worker) {
            RealFft::Buffers buffers(n_fft);
            std::vector<float> power(static_cast<size_t>(n_bins_));
            double * in = buffers.input();
            for (int t = worker; t < n_frames; t += n_threads) {
                const double * frame = signal.data() + static_cast<size_t>(t) * hop;
                for (int j = 0; j < n_fft; ++j) in[j] = frame[j] * window_[static_cast<size_t>(j)];
                fft_->power(buffers, power.data());
                project(power.data(), t);
            }
        });
    } else {
        const std::vector<float> signal = padded_signal<float>(pcm, n, needed);
        run_workers(n_threads, [&](int worker) {
            // Allocated once per worker and reused; each frame rewrites only the first n_fft
            // inputs, as the rest is the transform's scratch.
            std::vector<float> in(2 * static_cast<size_t>(n_fft));
            std::vector<std::complex<float>> spectrum(4 * static_cast<size_t>(n_fft));
            std::vector<float> power(static_cast<size_t>(n_bins_));
            for (int t = worker; t < n_frames; t += n_threads) {
                const float * frame = signal.data() + static_cast<size_t>(t) * hop;
                for (int j = 0; j < n_fft; ++j)
                    in[static_cast<size_t>(j)] = frame[j] * static_cast<float>(window_[static_cast<size_t>(j)]);
                fft_mixed_radix(in.data(), n_fft, cos_table_.data(), sin_table_.data(), n_fft, spectrum.data());
                // Real input has a mirrored spectrum, so the first n_bins_ values suffice.
                // std::norm is the squared magnitude, the same quantity the FFTW path yields.
                for (int k = 0; k < n_bins_; ++k)
                    power[static_cast<size_t>(k)] = std::norm(spectrum[static_cast<size_t>(k)]);
                project(power.data(), t);
            }
        });
    }
}

// First settles per mode how many frames are output, measured and written, then lets workers
// process separate blocks of mel rows.
int MelFrontend::normalise(const std::vector<float> & L, size_t n_samples, int n_frames, int n_keep_frames,
                           int n_threads, std::vector<float> & out) const {
    const int n_mels = config_.n_mels;
    const size_t M = static_cast<size_t>(n_mels);
    int n_out = n_frames;
    int measured = n_frames;   // frames in the per-row statistics
    int zero_from = n_frames;  // frames from here on are written as 0
    float floor = -INFINITY;   // sentence_mean: the dynamic-range limit
    double lowest = 0.0;       // per_utterance and global: the clamp
    switch (norm_) {
        case Norm::kNone:
            // Frames that start past the signal's end carry only padding.
            if (pad_ != Pad::kNone) {
                // 1600 samples at hop 160 give 11 frames by the n / hop + 1 rule; 10 are written
                // and the last stays 0.
                zero_from = static_cast<int>(
                    std::min(n_samples / static_cast<size_t>(config_.hop_length), static_cast<size_t>(n_frames)));
            }
            break;
        case Norm::kSentenceMean:
            // The limit hangs on the loudest value of the whole matrix; without top_db the floor
            // stays minus infinity and the clamps below change nothing.
            if (config_.top_db > 0.0f) floor = *std::max_element(L.begin(), L.end()) - config_.top_db;
            break;
        case Norm::kPerUtterance:
        case Norm::kGlobal: {
            // compute() has already checked that this count lies in 1 … n_frames.
            n_out = zero_from = measured = n_keep_frames > 0 ? n_keep_frames : n_frames - 1;
            double top = config_.global_log_mel_max;
            if (norm_ == Norm::kPerUtterance) {
                // The matrix is frame-major, so its first n_out · M values are exactly the kept
                // frames; dropped ones cannot raise the maximum.
                top = *std::max_element(L.begin(),
                                        L.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n_out) * M));
            }
            lowest = top - 8.0;
            break;
        }
        case Norm::kPerFeature:
            // The last frame of a constant-padded signal is padding only: left out of the
            // statistics and written as 0.
            if (pad_ == Pad::kConstant) measured = zero_from = n_frames - 1;
            break;
    }

    // The zero fill is the final value of frames from zero_from on, which write() never reaches.
    out.assign(M * static_cast<size_t>(n_out), 0.0f);
    // Capped at the number of rows so that no worker gets an empty block.
    const int workers = std::min(n_threads, n_mels);
    // Each worker owns a block of mel rows: their statistics, then their rows of the mel-major
    // output, transposed from the frame-major matrix a cache-sized run of frames at a time.
    run_workers(workers, [&](int worker) {
        // Adjacent blocks share a boundary and cover every row once: 128 rows on 3 workers split
        // at 42 and 85. The product is taken in 64 bits so it cannot overflow int.
        const int m0 = static_cast<int>(static_cast<int64_t>(worker) * n_mels / workers);
        const int m1 = static_cast<int>(static_cast<int64_t>(worker + 1) * n_mels / workers);
        const size_t rows = static_cast<size_t>(m1 - m0);
        auto at = [&](int t, size_t r) { return L[static_cast<size_t>(t) * M + static_cast<size_t>(m0) + r]; };
        std::vector<double> mean(rows, 0.0), divisor(rows, 1.0);
        if (norm_ == Norm::kSentenceMean || norm_ == Norm::kPerFeature) {
            for (int t = 0; t < measured; ++t) {
                // Sentence_mean averages the clamped values, the same ones it later subtracts
                // from.
                for (size_t r = 0; r < rows; ++r) mean[r] += std::max(at(t, r), floor);
            }
            for (double & v : mean) v /= measured;
        }
        if (norm_ == Norm::kPerFeature) {
            std::vector<double> squares(rows, 0.0);
            for (int t = 0; t < measured; ++t) {
                for (size_t r = 0; r < rows; ++r) {
                    const double d = at(t, r) - mean[r];
                    squares[r] += d * d;
                }
            }
            // A single measured frame has no spread; it counts as 0 rather than 0/0.
            for (size_t r = 0; r < rows; ++r) {
                divisor[r] = (measured > 1 ? std::sqrt(squares[r] / (measured - 1)) : 0.0) + kStdEpsilon;
            }
        }
        // Applies map to each written frame. Going 64 frames at a time keeps the source rows in
        // cache while each mel row of the block is gathered from them.
        auto write = [&](auto map) {
            for (int t0 = 0; t0 < zero_from; t0 += kTransposeBlock) {
                const int t1 = std::min(zero_from, t0 + kTransposeBlock);
                for (size_t r = 0; r < rows; ++r) {
                    float * dst = out.data() + (static_cast<size_t>(m0) + r) * static_cast<size_t>(n_out);
                    for (int t = t0; t < t1; ++t) dst[t] = map(r, at(t, r));
                }
            }
        };
        switch (norm_) {
            case Norm::kNone:
                write([](size_t, float v) { return v; });
                break;
            case Norm::kSentenceMean:
                write([&](size_t r, float v) { return static_cast<float>(std::max(v, floor) - mean[r]); });
                break;
            case Norm::kPerUtterance:
            case Norm::kGlobal:
                // With a maximum of 1.5 the clamp is -6.5, so values run from -0.625 to 1.375.
                write([&](size_t, float v) { return static_cast<float>((std::max<double>(v, lowest) + 4.0) * 0.25); });
                break;
            case Norm::kPerFeature:
                // Inverted once per row, so the inner loop multiplies instead of dividing.
                for (double & d : divisor) d = 1.0 / d;
                write([&](size_t r, float v) { return static_cast<float>((v - mean[r]) * divisor[r]); });
                break;
        }
    });
    return n_out;
}

int MelFrontend::compute(const float * pcm, size_t n_samples, std::vector<float> & out, int & n_mels_out,
                         int & n_frames_out, int n_threads, int n_keep_frames) const {
    if (!pcm) return 1;
    const size_t n = n_samples;
    const size_t hop = static_cast<size_t>(config_.hop_length);
    size_t frames;
    if (pad_ == Pad::kNone) {
        // Also keeps the unsigned subtraction below from wrapping.
        if (n < static_cast<size_t>(config_.win_length)) return 1;
        frames = (n - static_cast<size_t>(config_.win_length)) / hop + 1;
    } else {
        // 1600 samples at hop 160 give 10 frames when rounding up and 11 otherwise.
        frames = config_.ceil_frame_count ? n / hop + (n % hop != 0) : n / hop + 1;
        if (frames < 2) return 1;
        if (pad_ == Pad::kReflect && n < static_cast<size_t>(config_.n_fft / 2 + 1)) return 1;
    }
    if (frames > static_cast<size_t>(INT_MAX)) return 1;
    const int n_frames = static_cast<int>(frames);
    if (norm_ == Norm::kPerUtterance || norm_ == Norm::kGlobal) {
        // Same rule as in normalise(). A single unpadded frame with the default count keeps 0
        // frames and is refused.
        const int keep = n_keep_frames > 0 ? n_keep_frames : n_frames - 1;
        if (keep < 1 || keep > n_frames) return 1;
    }

    const int threads = frame_workers(n_threads, n_frames);

    std::vector<float> log_mel;
    log_mel_frames(pcm, n, n_frames, threads, log_mel);
    // Results are built in a local vector and moved out last, so an exception on the way leaves
    // the caller's outputs as they were.
    std::vector<float> features;
    const int n_out = normalise(log_mel, n, n_frames, n_keep_frames, threads, features);
    out = std::move(features);
    n_mels_out = config_.n_mels;
    n_frames_out = n_out;
    return 0;
}

}  // namespace sornak
