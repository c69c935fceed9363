/*
 * Prepares the per-utterance data of a batched encoder-decoder run and lays it out as flat arrays.
 * Computing the features sets each entry's ok flag; packing and the active list read that flag
 * later, and packing also needs enc and t_enc to be in place by then. Batch order is kept
 * throughout, so an index means the same utterance in each array.
 */
#include "decode/encdec_batch_run.h"

#include <algorithm>
#include <cmath>

#include "backend/threads.h"
#include "core/clock.h"

namespace sornak {

int64_t batch_features(const MelFrontend & frontend, int n_threads, const float * const * pcm, const int * n_samples,
                       std::vector<BatchUtterance> & u) {
    const int threads = threads_or_default(n_threads);
    const int64_t t0 = now_us();
    parallel_for(static_cast<int>(u.size()), threads, [&](int i) {
        // Each call writes only its own element, so the parallel calls need no lock around u.
        BatchUtterance & x = u[static_cast<size_t>(i)];
        if (!pcm[i] || n_samples[i] <= 0) return true;
        int n_mels = 0;
        const int fst = frontend.compute(pcm[i], static_cast<size_t>(n_samples[i]), x.mel, n_mels, x.frames, 1, 0);
        x.ok = fst == SORNAK_STATUS_OK && x.frames >= 1;
        return true;
    });
    return now_us() - t0;
}

void pack_cross_batch(const std::vector<BatchUtterance> & u, int t_max, size_t d, std::vector<float> * encoder_out,
                      std::vector<ggml_fp16_t> * cross_mask) {
    const size_t n = u.size(), frames = static_cast<size_t>(std::max(t_max, 0)), slot = frames * d;
    encoder_out->assign(n * slot, 0.0f);
    cross_mask->assign(n * frames, ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < n; ++i) {
        const BatchUtterance & x = u[i];
        // With t_max = 4 and t_enc = 3, columns 0 to 2 open and column 3 stays at minus infinity.
        // A left-out utterance opens column 0 over zeros, since a softmax over nothing but minus
        // infinities yields NaN.
        const int open = x.ok ? std::min(t_max, x.t_enc) : 1;
        for (int t = 0; t < open; ++t) (*cross_mask)[i * frames + static_cast<size_t>(t)] = ggml_fp32_to_fp16(0.0f);
        // The whole of enc is copied, so it must hold at most t_max × d floats to stay inside its
        // slot.
        if (x.ok) std::copy(x.enc.begin(), x.enc.end(), encoder_out->begin() + static_cast<std::ptrdiff_t>(i * slot));
    }
}

std::vector<uint8_t> active_utterances(const std::vector<BatchUtterance> & u) {
    std::vector<uint8_t> a(u.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = u[i].ok ? 1 : 0;
    return a;
}

EncDecStepIO batched_step_io(const EncDecBatchedStepGraph & g) {
    EncDecStepIO io;
    io.tokens = g.token_ids;
    io.positions = g.pos_ids;
    io.write_index = g.kv_idx;
    io.mask = g.self_mask;
    io.next_token = g.argmax;
    io.graph = g.graph;
    return io;
}

}  // namespace sornak
