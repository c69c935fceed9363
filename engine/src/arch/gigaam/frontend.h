// The gigaam log-mel front end: frames without padding, the file's analysis window at the start of
// each FFT frame, the power spectrum, one product with the file's mel filter bank, and the natural
// logarithm of the clamped result. Features are mel-major: row m holds every frame of mel bin m.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "audio/fft.h"

namespace sornak::gigaam {

struct GigaamMelBank {
    int32_t n_freq = 0;  // n_fft / 2 + 1
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;         // at most n_fft (the loader refuses longer)
    int32_t hop_length = 0;         // positive (the loader refuses others)
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_freq weights
    std::optional<FramePower> transform;
};

// Feature frames of `n_samples` samples: (n − win_length) / hop_length + 1, or 0 when there are
// fewer samples than one window.
int64_t mel_frame_count(const GigaamMelBank & bank, int64_t n_samples);

// The sizes from the hyper-parameters, the window and filter-bank tensors' values (zeros for a
// missing tensor) and the frame transform.
void build_mel_bank(GigaamMelBank * bank, const GigaamHparams & hp, const GigaamWeights & w);

// Features of the samples into *out (n_mels × frames) and the frame count into *n_frames. 1
// (outputs untouched) for null samples or fewer than win_length of them. Frames are shared out
// round-robin over frame_workers(n_threads, frames) workers (threads.h). Allocation and thread-start failures are
// thrown after every worker joined.
int compute_mel(const GigaamMelBank & bank, const float * samples, int64_t n_samples, std::vector<float> * out,
                int * n_frames, int n_threads);

}  // namespace sornak::gigaam
