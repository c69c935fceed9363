/*
 * Holds what the runs of a session share: settings, thread count, graph context, scheduler, abort
 * flag and results. The context and scheduler made for a run, and its thread count, last until
 * finish_run, after which the next run starts afresh. Per-frame speaker activity is also turned
 * into timed segments here.
 */
#include "model/session.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/heap.h"
#include "core/log.h"

namespace sornak {

bool session_params_hold_n_ctx(const sornak_session_params & params) {
    // The caller's record must reach past the last byte of n_ctx; in a shorter one the field lies
    // outside its memory and take_params uses 0.
    return params.struct_size >= offsetof(sornak_session_params, n_ctx) + sizeof(params.n_ctx);
}

SessionCore::~SessionCore() { free_run_graph(&run_sched, &run_ctx); }

void SessionCore::take_params(const sornak_session_params * params) {
    if (!params) return;
    n_threads = params->n_threads;
    kv_type = params->kv_type;
    n_ctx = session_params_hold_n_ctx(*params) ? params->n_ctx : 0;
}

void SessionCore::finish_run() {
    decided_threads = 0;
    // Read before the scheduler goes. A run without the core's scheduler made its own: its size is
    // not known here.
    const std::optional<size_t> scratch = run_sched ? std::optional(sched_buffer_bytes(run_sched)) : std::nullopt;
    // The frees follow the size reading above and precede the heap release, which gets that size.
    free_run_graph(&run_sched, &run_ctx);
    end_run();
    release_free_heap_after_run(scratch);
}

int SessionCore::run_threads() const {
    // Decided once and kept, so that later calls in the same run get the same count until
    // finish_run resets it.
    if (decided_threads < 1) decided_threads = decide_run_threads(n_threads);
    return decided_threads;
}

bool SessionCore::reset_run_context(size_t bytes) {
    if (run_ctx) ggml_free(run_ctx);
    // The last value is no_alloc: the context holds tensor and graph metadata, not tensor data.
    // Tensors of the previous context are gone by now.
    run_ctx = ggml_init({bytes, nullptr, true});
    return run_ctx != nullptr;
}

sornak_status SessionCore::ensure_run_scheduler(const std::vector<ggml_backend_t> & model_backends, size_t nodes,
                                                const char * name) {
    // A scheduler already there is kept and `nodes` ignored, so the first call of a run must ask
    // for enough nodes for all its graphs.
    if (run_sched) return SORNAK_STATUS_OK;
    if (!compute_backends.ensure(model_backends, name)) return SORNAK_STATUS_BACKEND_ERROR;
    std::vector<ggml_backend_t> & backends = compute_backends.list();
    run_sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), nodes, false, true);
    if (!run_sched) {
        log_message(kLogError, "%s: ggml_backend_sched_new failed", name);
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    return SORNAK_STATUS_OK;
}

bool SessionCore::abort_requested() {
    // The flag latches: a callback that later returns 0 does not clear it.
    if (abort_callback && abort_callback(abort_user_data) != 0) aborted = 1;
    return aborted != 0;
}

void activity_to_speaker_segments(const float * probs, int n_frames, int n_speakers,
                                  std::vector<SpeakerSegmentEntry> * out, double frame_ms) {
    // Invalid arguments leave *out untouched; zero frames are valid even with null probs.
    if (n_frames < 0 || n_speakers <= 0 || !out || (n_frames > 0 && !probs)) return;
    const auto to_ms = [frame_ms](int frame) { return static_cast<int64_t>(std::round(frame * frame_ms)); };
    for (int s = 0; s < n_speakers; ++s) {
        int start = -1;
        // Frame n_frames counts as inactive, closing a run that reaches the end.
        for (int f = 0; f <= n_frames; ++f) {
            // probs holds one row of speakers per frame, and exactly 0.5 counts as inactive.
            const bool active =
                f < n_frames && probs[static_cast<size_t>(f) * static_cast<size_t>(n_speakers) + s] > 0.5f;
            if (active && start < 0) {
                start = f;
            } else if (!active && start >= 0) {
                // The end is exclusive: with 80 ms frames, activity in frames 3 to 5 gives 240 to
                // 480 ms. Speakers are numbered from 1, and segments are appended speaker by
                // speaker, not in overall time order.
                out->push_back({to_ms(start), to_ms(f), s + 1, std::numeric_limits<float>::quiet_NaN()});
                start = -1;
            }
        }
    }
}

}  // namespace sornak

// Leaves truncated, repetition and the timings alone; clear_result_and_times resets those as well.
void sornak_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    text.clear();
    raw_text.clear();
    language.clear();
    timestamp_kind = 0;
    has_result = 0;
    stream = sornak::StreamStatus{};
}

void sornak_session::clear_result_and_times() {
    clear_result();
    truncated = 0;
    repetition = 0;
    frontend_us = 0;
    encode_us = 0;
    decode_us = 0;
}
