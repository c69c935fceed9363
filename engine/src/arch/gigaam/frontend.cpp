/*
 * Turns samples into log-mel features. build_mel_bank must fill the bank first; compute_mel then
 * counts the frames, has power_rows compute their spectra across workers, multiplies these by the
 * filter bank and takes logarithms. The bank is only read during a computation, and the workers
 * share one power matrix in which each writes its own rows.
 */
#include "arch/gigaam/frontend.h"

#include <algorithm>
#include <cmath>

#include "backend/threads.h"
#include "kernels/host_gemm.h"

namespace sornak::gigaam {
namespace {

// The clamp before the logarithm; the file's own bounds are stored but not used.
constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

// Power rows t = worker, worker + n_workers, … of the frame-major power matrix.
void power_rows(const GigaamMelBank & bank, const float * samples, int64_t n_frames, int worker, int n_workers,
                float * power) {
    FramePower::Scratch scratch(*bank.transform);
    float * frame = scratch.frame();
    for (int64_t t = worker; t < n_frames; t += n_workers) {
        const float * start = samples + t * bank.hop_length;
        // Samples fill only the first win_length values, so the tail up to n_fft must be zero.
        std::fill(frame, frame + bank.n_fft, 0.0f);
        for (int32_t k = 0; k < bank.win_length; ++k) frame[k] = start[k] * bank.window[static_cast<size_t>(k)];
        bank.transform->power(scratch, power + t * bank.n_freq);
    }
}

}  // namespace

int64_t mel_frame_count(const GigaamMelBank & bank, int64_t n_samples) {
    if (bank.hop_length <= 0 || bank.win_length <= 0 || n_samples < bank.win_length) return 0;
    // Only whole windows count: with a window of 400 and a hop of 160, 1000 samples give 600 / 160
    // + 1 = 4 frames, the last ending at 880, and the other 120 samples are dropped.
    return (n_samples - bank.win_length) / bank.hop_length + 1;
}

void build_mel_bank(GigaamMelBank * bank, const GigaamHparams & hp, const GigaamWeights & w) {
    bank->n_freq = hp.n_fft / 2 + 1;
    bank->n_mels = hp.num_mels;
    bank->n_fft = hp.n_fft;
    bank->win_length = hp.win_length;
    bank->hop_length = hp.hop_length;
    tensor_to_floats(w.window, &bank->window);
    // A missing or short tensor is padded with zeros, so power_rows can index win_length values
    // without a check.
    bank->window.resize(static_cast<size_t>(std::max(hp.win_length, 0)), 0.0f);
    tensor_to_floats(w.mel_filterbank, &bank->filterbank);
    bank->filterbank.resize(static_cast<size_t>(bank->n_freq) * static_cast<size_t>(std::max(hp.num_mels, 0)), 0.0f);
    // The loader refuses other lengths; a bank without a transform computes nothing.
    if (hp.n_fft >= 1) bank->transform.emplace(hp.n_fft);
}

int compute_mel(const GigaamMelBank & bank, const float * samples, int64_t n_samples, std::vector<float> * out,
                int * n_frames, int n_threads) {
    const int64_t frames = samples && bank.transform ? mel_frame_count(bank, n_samples) : 0;
    if (frames < 1) return 1;
    *n_frames = static_cast<int>(frames);
    out->assign(static_cast<size_t>(bank.n_mels) * static_cast<size_t>(frames), 0.0f);
    std::vector<float> power(static_cast<size_t>(frames) * static_cast<size_t>(bank.n_freq), 0.0f);

    const int workers = frame_workers(n_threads, frames);
    run_workers(workers, [&](int w) { power_rows(bank, samples, frames, w, workers, power.data()); });

    // (n_mels × n_freq) · (n_freq × frames), written mel-major.
    host_sgemm_one_thread(bank.n_mels, frames, bank.n_freq, bank.filterbank.data(), bank.n_freq, power.data(),
                          bank.n_freq, true, out->data(), frames);
    // The floor keeps silence finite: a zero power becomes ln(1e-9), about -20.7.
    for (float & x : *out) x = std::log(std::clamp(x, kLogFloor, kLogCeiling));
    return 0;
}

}  // namespace sornak::gigaam
