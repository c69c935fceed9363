/*
 * Builds the encoder graph once without tensor data to learn its size, then repeatedly creates,
 * resets and frees a back-end scheduler, first at a fixed size and then at the learned one. Time
 * and heap growth are taken around each repeat, and the model is only read.
 */
#include "parakeet/run_setup.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "arch/parakeet/model.h"
#include "fastconformer/encoder_graph.h"

namespace sornak::bench {

namespace {

constexpr int kFormerFixedSize = 8192;
constexpr int kRepeats = 21;

// The encoder graph's size for `n_frames` mel frames, or 0.
int encoder_graph_size(const parakeet::ParakeetModel & m, int n_frames) {
    // The last argument turns data allocation off, so the context holds just tensor and graph
    // descriptions.
    ggml_context * ctx =
        ggml_init({fastconformer::encoder_context_bytes(m.weights, m.hparams, n_frames, 1), nullptr, true});
    if (!ctx) return 0;
    const fastconformer::EncoderGraph g = fastconformer::build_encoder_graph(ctx, m.weights, m.hparams, n_frames, 43,
                                                                             m.backend_name.c_str(), nullptr, 1, 0);
    // This is the graph's node capacity, not the count of nodes in use. It is read before
    // ggml_free because the graph lives in the context.
    const int size = g.graph ? ggml_graph_size(g.graph) : 0;
    ggml_free(ctx);
    return size;
}

// malloc serves large blocks by mmap and counts them in hblkhd, apart from the arena bytes in
// uordblks, so the sum needs both.
size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void print_one(const parakeet::ParakeetModel & m, int size, const char * what) {
    std::vector<ggml_backend_t> backends = m.backends.backends;
    std::vector<double> ms;
    size_t bytes = 0;
    for (int r = 0; r < kRepeats; ++r) {
        const size_t before = heap_in_use();
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_sched_t sched =
            ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), size, false, true);
        ggml_backend_sched_reset(sched);
        // Measured while the scheduler is still alive; the last repeat's figure is the one
        // printed.
        bytes = heap_in_use() - before;
        ggml_backend_sched_free(sched);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // With 21 repeats the middle element is ms[10], a true median.
    std::sort(ms.begin(), ms.end());
    std::printf("per-run set-up, %s (%d nodes): %.3f ms, %.1f MB of heap (median of %d)\n", what, size,
                ms[ms.size() / 2], static_cast<double>(bytes) / 1e6, kRepeats);
}

}  // namespace

void print_run_setup(const sornak_model * model, int seconds) {
    const auto * m = dynamic_cast<const parakeet::ParakeetModel *>(model);
    if (!m || m->backends.backends.empty()) {
        std::printf("per-run set-up: not a parakeet model\n");
        return;
    }
    // At 16,000 samples per second and a hop of 160, 10 s gives 10 * 16000 / 160 + 1 = 1001
    // frames. The max keeps a zero hop from dividing by zero.
    const int n_frames = seconds * m->hparams.sample_rate / std::max(m->hparams.hop_length, 1) + 1;
    const int size = encoder_graph_size(*m, n_frames);
    print_one(*m, kFormerFixedSize, "former fixed size");
    char what[64];
    std::snprintf(what, sizeof what, "sized to the %d s graph", seconds);
    if (size > 0) print_one(*m, size, what);
}

}  // namespace sornak::bench
