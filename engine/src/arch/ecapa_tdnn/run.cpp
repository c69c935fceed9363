// One language-identification run: log-mel features, the stage-0 im2col input and the padding
// gathers on the host, then the whole network as one graph on the model's back ends.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/graph.h"
#include "arch/ecapa_tdnn/inputs.h"
#include "arch/ecapa_tdnn/model.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::ecapa_tdnn {
namespace {

constexpr int kAllocSite = 1;
constexpr int kPaddedStages = 4;  // the aggregation stage reads no neighbours

// Each run starts unaborted: only its own callback answers count.
bool stop_requested(Session & s) {
    // The flag is sticky: once the callback has answered non-zero, later calls in the same run
    // report a stop even if it then answers zero.
    if (s.abort_callback && s.abort_callback(s.abort_user_data) != 0) s.aborted = 1;
    return s.aborted != 0;
}

// Transposes the front end's layout: the value of bin m at frame t moves from m x T + t to t x N +
// m. With N = 60 and T = 100, bin 2 of frame 3 goes from 203 to 182.
void to_frame_major(const std::vector<float> & mel, int n_mels, int n_frames, std::vector<float> * frames) {
    frames->resize(mel.size());
    for (int m = 0; m < n_mels; ++m) {
        const float * row = mel.data() + static_cast<size_t>(m) * static_cast<size_t>(n_frames);
        for (int t = 0; t < n_frames; ++t)
            (*frames)[static_cast<size_t>(t) * static_cast<size_t>(n_mels) + static_cast<size_t>(m)] = row[t];
    }
}

// The model name is passed ahead of the other arguments, so every format given here must begin
// with a %s for it.
sornak_status fail(sornak_status status, const char * format, auto... args) {
    log_message(kLogError, format, kName, args...);
    return status;
}

// The byte counts come from the graph's tensors, so the host vectors must have been built for the
// same frame count as the graph.
void upload_inputs(const Graph & g, const Session & s) {
    ggml_backend_tensor_set(g.im2col_in, s.im2col.data(), 0, ggml_nbytes(g.im2col_in));
    for (int i = 0; i < kBlocks; ++i)
        ggml_backend_tensor_set(g.reflect_in[i], s.reflect[i].data(), 0, ggml_nbytes(g.reflect_in[i]));
    int32_t ids[kRes2Scale];
    for (int v = 0; v < kRes2Scale; ++v) ids[v] = v;
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
}

}  // namespace

sornak_status langid_run(sornak_langid_session * base, const float * pcm, int n_samples, std::vector<float> * logits) {
    auto * s = dynamic_cast<Session *>(base);
    const auto * m = s ? dynamic_cast<const Model *>(s->model) : nullptr;
    if (!s || !m || !m->frontend || !pcm || n_samples < 0 || !logits) return SORNAK_STATUS_INVALID_ARGUMENT;
    const Hparams & hp = m->hparams;
    s->aborted = 0;
    // The callback is asked before the front end and again after it, so an abort takes effect at
    // those two points.
    if (stop_requested(*s)) return SORNAK_STATUS_ABORTED;
    const bool dumping = dump_init();
    const int threads = s->run_threads();

    const int64_t frontend_start = now_us();
    int n_mels = 0, n_frames = 0;
    const int fst = m->frontend->compute(pcm, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, threads, 0);
    // A non-zero answer from the front end is passed on unchanged as this run's status.
    if (fst != 0) return static_cast<sornak_status>(fst);
    to_frame_major(s->mel, n_mels, n_frames, &s->frames);
    s->frontend_us = now_us() - frontend_start;
    if (stop_requested(*s)) return SORNAK_STATUS_ABORTED;
    if (dumping) {
        const int64_t shape[2] = {n_frames, n_mels};
        dump_host_f32("fe.mel", s->frames.data(), static_cast<int64_t>(s->frames.size()), shape, 2, "frontend");
    }

    // One mirror reaches at most T - 1 frames past an end, so this test must come before the
    // inputs are built. A half field of 4 needs at least 5 frames, and zero frames fail at stage 0
    // because no half field is negative.
    for (int j = 0; j < kPaddedStages; ++j) {
        if (hp.half_field(j) >= n_frames)
            return fail(SORNAK_STATUS_INPUT_TOO_SHORT, "%s run: T=%d is too short for reflect padding %lld", n_frames,
                        static_cast<long long>(hp.half_field(j)));
    }
    build_im2col_input(s->frames, n_frames, hp, &s->im2col);
    // Stages 1 to 3 fill slots 0 to 2. Stage 0 needs no gather, as its reflected frames are
    // already copied into the im2col rows.
    for (int i = 1; i <= kBlocks; ++i) reflect_indices(n_frames, hp.half_field(i), &s->reflect[i - 1]);

    // The graph's tensors are described in this context, so it is renewed before each build, and
    // the pointers in g hold only until the next reset.
    if (!s->reset_run_context(graph_context_bytes(hp)))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "%s run: compute context allocation failed");
    const Graph g = build_graph(s->run_ctx, *m, n_frames);
    if (!g.graph) return SORNAK_STATUS_BACKEND_ERROR;
    if (s->ensure_run_scheduler(m->backends.backends, graph_capacity(hp), kName) != SORNAK_STATUS_OK)
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "%s run: scheduler allocation failed");
    // The scheduler must drop the previous graph's assignments before it can allocate a new graph.
    ggml_backend_sched_reset(s->run_sched);
    if (!sched_alloc_graph_reported(s->run_sched, g.graph, kName, kAllocSite, n_frames))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, "%s run: graph allocation failed");
    // Input tensors have no memory until the graph is allocated, so the upload has to wait until
    // here and still precede the compute.
    upload_inputs(g, *s);

    const int64_t compute_start = now_us();
    const ggml_status cst = compute_graph(s->run_sched, g.graph, threads);
    if (cst != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "%s run: graph compute failed (%d)", static_cast<int>(cst));
    s->encode_us = now_us() - compute_start;

    // The caller's vector is first written here, after the last step that can return an error,
    // which keeps it untouched on failure.
    logits->assign(static_cast<size_t>(hp.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, logits->data(), 0, logits->size() * sizeof(float));
    if (dumping) {
        for (const ggml_tensor * t : g.encoder_taps) dump_tensor(ggml_get_name(t), t, "encoder");
        for (const ggml_tensor * t : g.classifier_taps) dump_tensor(ggml_get_name(t), t, "classifier");
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::ecapa_tdnn
