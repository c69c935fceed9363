/*
 * Decodes several utterances together on one session. A first graph fills the cache's cross keys
 * and values from zero-padded frames; then encdec_decode_batched runs the greedy loop, with a job
 * that builds the step graph for a requested window and hands over its tensors. Both phases use
 * the session's run context and scheduler, so the cross graph must be computed before the context
 * is reset for a step graph. Row i of the cache, masks and outputs belongs to entry i throughout.
 */
#include "moonshine/batch_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "decode/encdec_decode.h"

namespace sornak::moonshine {
namespace {

constexpr size_t kCrossContext = size_t{8} << 20;
constexpr size_t kStepContext = size_t{16} << 20;
constexpr int kSiteCross = 11, kSiteStep = 12;

sornak_status fail(sornak_status st, const BatchDecodeSetup & setup, const char * what) {
    log_message(kLogError, "%s: %s", setup.owner, what);
    return st;
}

bool allocate(sornak_session & s, ggml_cgraph * graph, int site) {
    // The scheduler still holds the previous graph's allocation and has to drop it before taking
    // another graph.
    ggml_backend_sched_reset(s.run_sched);
    return sched_alloc_graph_reported(s.run_sched, graph, "moonshine", site, 0);
}

sornak_status fill_cross_kv(sornak_session & s, const EncDecKvCache & kv, const BatchDecodeSetup & setup,
                            const std::vector<BatchEntry> & entries, int t_max) {
    const int n = static_cast<int>(entries.size());
    if (!s.reset_run_context(kCrossContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, setup,
                    "compute context allocation failed (cross_kv) — out of memory.");
    const CrossKvGraph g = decoder_cross_kv_graph_batched(s.run_ctx, setup.view, kv, t_max, n);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph, kSiteCross))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY, setup, "cross_kv graph allocation failed — out of memory.");
    // Entry i starts at i × t_max × D. With t_max 50 and D 10, entry 2 starts at float 1000; if it
    // has 30 frames, the last 200 of its 500 floats stay zero. An entry's frames must fit its
    // slot, since the copy has no bound of its own.
    const size_t slot = static_cast<size_t>(t_max) * static_cast<size_t>(setup.view.d_model);
    std::vector<float> host(static_cast<size_t>(n) * slot, 0.0f);
    for (size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].frames.begin(), entries[i].frames.end(),
                  host.begin() + static_cast<std::ptrdiff_t>(i * slot));
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, ggml_nbytes(g.encoder_out));
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, setup, "cross_kv compute failed");
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status decode_batch(sornak_session & s, EncDecKvCache & kv, const BatchDecodeSetup & setup,
                           const std::vector<BatchEntry> & entries, std::vector<std::vector<int32_t>> * tokens,
                           std::vector<uint8_t> * outcomes, int64_t * decode_us) {
    const int n = static_cast<int>(entries.size());
    const auto count = entries.size();
    int t_max = 0;
    for (const BatchEntry & e : entries)
        if (e.encoded) t_max = std::max(t_max, e.t);
    // Only encoded entries raise t_max, so a batch without one is refused here.
    if (t_max < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The batched graphs use t_max and n_ctx as row strides per sequence, so a cache of another
    // shape, even a larger one, would be read at the wrong rows.
    if (kv.batch != n || kv.T_enc != t_max || kv.n_ctx != setup.n_ctx) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int64_t start = now_us();
    sornak_status st = fill_cross_kv(s, kv, setup, entries, t_max);
    if (st != SORNAK_STATUS_OK) return st;
    kv.cross_ready = true;

    // Each row sees its own frames; an unencoded one a single (zero) frame, so its soft-max is defined.
    std::vector<ggml_fp16_t> cross_mask(count * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> active(count, 0);
    // With t_max 4, an entry of 2 frames gets 0, 0, -inf, -inf and an unencoded one 0, -inf, -inf,
    // -inf. The latter is also marked inactive, so its row keeps its place in the batch without
    // being decoded.
    for (size_t i = 0; i < count; ++i) {
        const int open = entries[i].encoded ? std::min(t_max, entries[i].t) : 1;
        std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
        active[i] = entries[i].encoded ? 1 : 0;
    }
    const EncDecStepJob step_job = [&](int window, EncDecStepIO & io) {
        // This discards the previous step graph, so the tensors in io have to be replaced with
        // those of the new graph.
        if (!s.reset_run_context(kStepContext))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, setup,
                        "compute context allocation failed (step) — out of memory.");
        const BatchedStepGraph g = decoder_step_graph_batched(s.run_ctx, setup.view, kv, window, t_max, n, true);
        if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, g.graph, kSiteStep))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY, setup, "step graph allocation failed — out of memory.");
        // A newly allocated graph has no input contents, so the mask is uploaded again for each
        // graph built here.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.write_index = g.kv_idx;
        io.mask = g.self_mask;
        io.next_token = g.argmax;
        io.graph = g.graph;
        return SORNAK_STATUS_OK;
    };
    tokens->assign(count, {});
    st = encdec_decode_batched(s, s.run_sched, step_job, {setup.start_id}, 1, setup.first_window, setup.budget,
                               setup.n_ctx, setup.eos_id, n, active, *tokens, nullptr, outcomes);
    *decode_us = now_us() - start;
    // The time includes the cross pass and is written even when the decoding loop fails; the
    // earlier returns leave *decode_us untouched.
    return st;
}

}  // namespace sornak::moonshine
