/*
 * Builds, allocates, fills and computes one encoder graph, then copies the log-probabilities to
 * the host. The order is fixed: the run context must exist before the graph is built, and the
 * inputs have memory only after the scheduler has allocated the graph. The context, scheduler,
 * position table and output vector belong to the session, so a later pass on the same session
 * replaces the results of this one.
 */
#include "arch/sensevoice/encoder_pass.h"

#include <ggml-backend.h>

#include <algorithm>
#include <functional>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "decode/batch_inputs.h"
#include "graph/sanm.h"

namespace sornak::sensevoice {
namespace {

// 8 MiB for tensor and graph descriptions; the tensor data itself is allocated through the
// scheduler.
constexpr size_t kContextBytes = size_t{8} << 20;
constexpr size_t kSchedulerNodes = 8192;

// The tensor must already be allocated and hold at least values.size() elements.
void upload_i32(ggml_tensor * t, const std::vector<int32_t> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(int32_t));
}

}  // namespace

sornak_status run_encoder_pass(SenseVoiceSession & s, const SenseVoiceModel & m, const sornak_run_params * params,
                               const EncoderPass & pass, EncoderGraph * g, int64_t * encode_us) {
    const SenseVoiceHparams & hp = m.hparams;
    if (!s.reset_run_context(kContextBytes)) {
        log_message(kLogError,
                    "sensevoice run: compute context allocation failed — out of memory. Split long audio into "
                    "shorter segments (see sornak_capabilities.max_audio_ms).");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    // Looks for two neighbours that differ, which exist exactly when the lengths are not all
    // equal: {104, 104, 90} is unequal, while a single entry never is.
    const bool unequal =
        std::adjacent_find(pass.rows.begin(), pass.rows.end(), std::not_equal_to<>()) != pass.rows.end();
    *g = build_encoder_graph(s.run_ctx, m.weights, hp, pass.n_frames, pass.n_batch, unequal);
    if (!g->graph || !g->log_probs) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, kSchedulerNodes, "sensevoice run");
        st != SORNAK_STATUS_OK)
        return st;
    // Drops the previous graph's allocation, so this one does not build on stale assignments.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g->graph, "sensevoice", pass.alloc_site, pass.n_frames)) {
        log_message(kLogError,
                    "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into "
                    "shorter segments (see sornak_capabilities.max_audio_ms).");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g->features, pass.features, 0, ggml_nbytes(g->features));
    upload_i32(g->lid_idx, {language_row(hp, params ? params->language : nullptr)});
    // Fixed table rows for event and emotion; no run parameter changes them.
    upload_i32(g->event_emo_idx, {1, 2});
    upload_i32(g->textnorm_idx, {itn_row(hp, params)});
    // The table is as wide as the encoder input, not d_model, because it is added before the first
    // block.
    sinusoidal_positions(&s.positions, hp.enc_d_input, g->rows);
    ggml_backend_tensor_set(g->positions, s.positions.data(), 0, ggml_nbytes(g->positions));
    // The builder makes both masks or neither, so one test covers the two uploads.
    if (g->attn_pad_mask) {
        upload_key_mask(g->attn_pad_mask, pass.rows, g->rows, pass.n_batch);
        upload_valid_mask(g->conv_pad_mask, pass.rows, g->rows, pass.n_batch);
    }
    // Times the compute alone, and the figure is stored even when the compute fails.
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(s.run_sched, g->graph, s.run_threads());
    *encode_us = now_us() - t0;
    if (st != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "%s: graph compute failed (%d)", pass.label, static_cast<int>(st));
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    // Sized from the graph's output, with the classes of one row adjacent, which is the layout
    // decode_ctc steps through.
    s.log_probs.resize(static_cast<size_t>(ggml_nelements(g->log_probs)));
    ggml_backend_tensor_get(g->log_probs, s.log_probs.data(), 0, ggml_nbytes(g->log_probs));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sensevoice
