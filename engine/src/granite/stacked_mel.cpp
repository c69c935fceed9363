/*
 * Turns audio samples into encoder input: the front end computes mel-major features, which are
 * then transposed to frame order and joined two frames to a row. Outputs are written only once the
 * checks have passed.
 */
#include "granite/stacked_mel.h"

#include "core/log.h"

namespace sornak::granite_family {

sornak_status stack_mel_frames(const MelFrontend & frontend, const float * samples, int n_samples, int threads,
                               std::vector<float> * out, int32_t * frames, const char * name) {
    if (!samples || n_samples < 1 || !out || !frames) return SORNAK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    const int st = frontend.compute(samples, static_cast<size_t>(n_samples), mel, n_mels, n_frames, threads, 0);
    if (st != SORNAK_STATUS_OK) return static_cast<sornak_status>(st);
    return stack_frame_pairs(mel, n_mels, n_frames, out, frames, name);
}

sornak_status stack_frame_pairs(const std::vector<float> & mel, int n_mels, int n_frames, std::vector<float> * out,
                                int32_t * frames, const char * name) {
    // Integer division drops an odd last frame: 101 frames give 50 pairs.
    const int pairs = n_frames / 2;
    if (pairs < 1 || n_mels < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The row length comes from the buffer, since a mel row may be longer than n_frames; indexing
    // by n_frames would then read the wrong values.
    const int stride = static_cast<int>(mel.size() / static_cast<size_t>(n_mels));
    if (stride < 2 * pairs) {
        log_message(kLogError, "%s: mel buffer stride (%d) < expected frames (%d)", name, stride, 2 * pairs);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t width = 2 * static_cast<size_t>(n_mels);
    out->assign(static_cast<size_t>(pairs) * width, 0.0f);
    for (int t = 0; t < 2 * pairs; ++t) {
        // With 80 mels, frame 5 goes to row 2, second half: offset 2 × 160 + 80 = 400.
        float * row = out->data() + static_cast<size_t>(t / 2) * width + static_cast<size_t>(t % 2) * n_mels;
        for (int m = 0; m < n_mels; ++m)
            row[m] = mel[static_cast<size_t>(m) * static_cast<size_t>(stride) + static_cast<size_t>(t)];
    }
    *frames = pairs;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite_family
