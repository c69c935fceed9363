/*
 * Works out on the host which frames each padded stage reads, copying their values for stage 0 and
 * listing their indices for the blocks, under one shared mirror rule.
 */
#include "arch/ecapa_tdnn/inputs.h"

#include <algorithm>

namespace sornak::ecapa_tdnn {
namespace {

// One mirror at each end; the caller keeps the offset within one length of the sequence.
int64_t reflect(int64_t x, int64_t n) { return x < 0 ? -x : x >= n ? 2 * n - 2 - x : x; }

}  // namespace

void build_im2col_input(const std::vector<float> & frames, int n_frames, const Hparams & hp, std::vector<float> * out) {
    const int64_t T = n_frames, N = hp.num_mels, K = hp.kernel_sizes[0], D = hp.dilations[0], R = hp.im2col_width();
    const int64_t p = hp.half_field(0);
    // The zero fill also clears the columns past K x N, which the copies below do not reach.
    out->assign(static_cast<size_t>(T * R), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        float * row = out->data() + t * R;
        for (int64_t q = 0; q < K; ++q) {
            // With T = 10, p = 2, D = 1 and K = 5, row 0 takes frames 2, 1, 0, 1, 2.
            const float * src = frames.data() + reflect(t - p + q * D, T) * N;
            std::copy(src, src + N, row + q * N);
        }
    }
}

void reflect_indices(int n_frames, int64_t half_field, std::vector<int32_t> * out) {
    const int64_t T = n_frames, p = half_field;
    out->resize(static_cast<size_t>(T + 2 * p));
    for (int64_t i = 0; i < T + 2 * p; ++i) (*out)[static_cast<size_t>(i)] = static_cast<int32_t>(reflect(i - p, T));
}

}  // namespace sornak::ecapa_tdnn
