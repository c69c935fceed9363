/*
 * Turns one clip's PCM into the encoder's input rows. The frame count is fixed first, as whole
 * hops rounded up to a multiple of the stack factor, and the clip is zero-extended if it is too
 * short for that count. The front end then gives band-major mel values, from which the deltas are
 * taken. The last loop transposes both into time-major rows. Shapes are checked before that loop,
 * because its indexing relies on them.
 */
#include "arch/granite5_ctc/features.h"

#include <algorithm>

#include "core/log.h"

namespace sornak::granite5_ctc {

// At the ends the missing neighbour is replaced by the frame itself, so a band of 1, 3, 7 gives 1,
// 3, 2, and a single frame gives 0. The index is unsigned, hence the test for t == 0 before
// subtracting.
std::vector<float> three_point_deltas(const std::vector<float> & mel, int bands, int frames) {
    std::vector<float> d(mel.size(), 0.0f);
    const size_t t_count = static_cast<size_t>(frames);
    for (size_t m = 0; m < static_cast<size_t>(bands); ++m) {
        const float * x = mel.data() + m * t_count;
        for (size_t t = 0; t < t_count; ++t)
            d[m * t_count + t] = (x[std::min(t + 1, t_count - 1)] - x[t == 0 ? 0 : t - 1]) * 0.5f;
    }
    return d;
}

sornak_status compute_features(const MelFrontend & frontend, const Granite5CtcHparams & hp, const float * samples,
                               int count, int threads, std::vector<float> * rows, int32_t * frames) {
    if (!samples || count <= 0 || !rows || !frames) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t hop = hp.hop_length, stack = hp.stack_factor;
    const int64_t t0 = hop > 0 ? count / hop : 0;
    if (t0 <= 0 || stack <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Rounds up so that the last row is full: 101 hops with a stack of 2 become 102 frames.
    const int64_t t = (t0 + stack - 1) / stack * stack;

    // The front end's frame rule then yields at least T frames.
    std::vector<float> extended;
    const float * pcm = samples;
    size_t n = static_cast<size_t>(count);
    // Frame t − 1 starts at sample hop × (t − 1), which must exist. With a hop of 160 and 16160
    // samples, t is 102 and 160 × 101 = 16160 is just past the end, so one zero is added.
    if (hop * (t - 1) >= count) {
        n = static_cast<size_t>(hop * (t - 1) + 1);
        extended.assign(n, 0.0f);
        std::copy(samples, samples + count, extended.begin());
        pcm = extended.data();
    }

    std::vector<float> mel;
    int bands = 0, got = 0;
    const int st = frontend.compute(pcm, n, mel, bands, got, threads, static_cast<int>(t));
    if (st != SORNAK_STATUS_OK) return static_cast<sornak_status>(st);
    if (bands != hp.n_mels || got != t || mel.size() != static_cast<size_t>(bands) * static_cast<size_t>(got)) {
        log_message(kLogError, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", bands, got, hp.n_mels,
                    static_cast<int>(t));
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }

    const int per_frame = hp.deltas ? 2 : 1;
    const int64_t width = stack * bands * per_frame;
    if (width != hp.input_dim) {
        log_message(kLogError, "granite5_ctc: stacked width %d != encoder input_dim %d", static_cast<int>(width),
                    hp.input_dim);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    const std::vector<float> delta = hp.deltas ? three_point_deltas(mel, bands, got) : std::vector<float>();

    // Row i: for each of its stacked frames, the bands then (with deltas) their deltas.
    const int64_t n_rows = t / stack;
    rows->assign(static_cast<size_t>(n_rows * width), 0.0f);
    const size_t t_count = static_cast<size_t>(t), m_count = static_cast<size_t>(bands);
    // Frames are written back to back, and stacking follows from the row width alone. With 80
    // bands, deltas and a stack of 2, a row is 320 wide and frame 3 starts at 480, the middle of
    // row 1.
    for (size_t frame = 0; frame < t_count; ++frame) {
        float * out = rows->data() + frame * m_count * static_cast<size_t>(per_frame);
        for (size_t m = 0; m < m_count; ++m) out[m] = mel[m * t_count + frame];
        if (hp.deltas)
            for (size_t m = 0; m < m_count; ++m) out[m_count + m] = delta[m * t_count + frame];
    }
    *frames = static_cast<int32_t>(n_rows);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite5_ctc
