// The batched-run hook. On GPU back ends the utterances are encoded one by one and decoded
// together over a batched cache; on CPU-like back ends, for one utterance and while dumping, each
// goes through the single run.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/run.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/encdec_decode.h"

namespace sornak::moonshine {
namespace {

constexpr size_t kCrossContext = size_t{8} << 20;
constexpr size_t kStepContext = size_t{16} << 20;
constexpr int kSiteCross = 11, kSiteStep = 12;

struct Utterance {
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;  // kept for an utterance that is not encoded
    bool encoded = false;
    std::vector<float> enc;  // T_enc × D
    int t_enc = 0;
};

sornak_status fail(sornak_status st, const char * text) {
    log_message(kLogError, "%s", text);
    return st;
}

sornak_status fill_cross_kv(MoonshineSession & s, const MoonshineModel & m, const std::vector<Utterance> & u,
                            int t_max) {
    const int n = static_cast<int>(u.size());
    if (!s.reset_run_context(kCrossContext))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
    const CrossKvGraph g = build_cross_kv_graph_batched(s.run_ctx, m.weights, m.hparams, s.kv, t_max, n);
    if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "moonshine", kSiteCross, 0))
        return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                    "moonshine run_batch: cross_kv graph allocation failed — out of memory.");
    const size_t slot = static_cast<size_t>(t_max) * static_cast<size_t>(m.hparams.dec_d_model);
    std::vector<float> host(static_cast<size_t>(n) * slot, 0.0f);
    for (size_t i = 0; i < u.size(); ++i) std::copy(u[i].enc.begin(), u[i].enc.end(), host.begin() + i * slot);
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, ggml_nbytes(g.encoder_out));
    if (ggml_backend_sched_graph_compute(s.run_sched, g.graph) != GGML_STATUS_SUCCESS)
        return fail(SORNAK_STATUS_BACKEND_ERROR, "moonshine run_batch: cross_kv compute failed");
    s.kv.cross_ready = true;
    return SORNAK_STATUS_OK;
}

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

}  // namespace

sornak_status run_batch_shared(MoonshineSession & s, const MoonshineModel & m, const float * const * pcm,
                               const int * n_samples, int n_utterances) {
    const MoonshineHParams & hp = m.hparams;
    const auto n = static_cast<size_t>(n_utterances);
    s.batch_results.clear();
    std::vector<Utterance> u(n);
    const EncodeTexts texts = {"moonshine encode: compute context allocation failed — out of memory.",
                               "moonshine encode: encoder graph allocation failed — out of memory.", nullptr};
    int t_max = 0;
    int64_t encoder_us = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (!pcm[i] || n_samples[i] <= 0) continue;
        int64_t us = 0;
        // The utterance keeps the real reason it was not encoded.
        u[i].status = encode_samples(s, m, pcm[i], n_samples[i], texts, &us);
        if (u[i].status != SORNAK_STATUS_OK) continue;
        u[i].encoded = true;
        u[i].enc = s.enc_host;
        u[i].t_enc = s.t_enc;
        encoder_us += us;
        t_max = std::max(t_max, s.t_enc);
    }
    if (t_max < 1) {
        for (const Utterance & x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return SORNAK_STATUS_OK;
    }

    sornak_status st =
        prepare_batched_cache(&s.kv, m.backends.primary, hp, t_max, n_utterances, kv_element_type(s.kv_type));
    if (st != SORNAK_STATUS_OK) return st;
    const int n_ctx = s.kv.n_ctx;
    const int64_t decode_start = now_us();
    if ((st = fill_cross_kv(s, m, u, t_max)) != SORNAK_STATUS_OK) return st;
    std::vector<ggml_fp16_t> cross_mask(n * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> active(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const int open = u[i].encoded ? std::min(t_max, u[i].t_enc) : 1;
        std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
        active[i] = u[i].encoded ? 1 : 0;
    }

    const EncDecStepJob step_job = [&](int window, EncDecStepIO & io) {
        if (!s.reset_run_context(kStepContext))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                        "moonshine run_batch: compute context allocation failed (step) — out of memory.");
        const BatchedStepGraph g =
            build_step_graph_batched(s.run_ctx, m.weights, hp, s.kv, window, t_max, n_utterances, true);
        if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.run_sched);
        if (!sched_alloc_graph_reported(s.run_sched, g.graph, "moonshine", kSiteStep, 0))
            return fail(SORNAK_STATUS_OUT_OF_MEMORY,
                        "moonshine run_batch: step graph allocation failed — out of memory.");
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
        io.tokens = g.token_ids;
        io.positions = g.pos_ids;
        io.write_index = g.kv_idx;
        io.mask = g.self_mask;
        io.next_token = g.argmax;
        io.graph = g.graph;
        return SORNAK_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> outputs(n);
    std::vector<uint8_t> outcomes;
    st = encdec_decode_batched(s, s.run_sched, step_job, {hp.decoder_start_id}, 1, n_ctx, hp.max_position, n_ctx,
                               hp.eos_id, n_utterances, active, outputs, nullptr, &outcomes);
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t decode_us = now_us() - decode_start;

    const int capped = static_cast<int>(
        std::count_if(outcomes.begin(), outcomes.end(), [](uint8_t o) { return o != kDecodeFinished; }));
    s.truncated = capped > 0 ? 1 : 0;
    if (capped > 0) {
        log_message(kLogWarning,
                    "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or "
                    "began repeating before end-of-stream; those transcripts may be incomplete. This model is "
                    "intended for short utterances. See sornak_capabilities.max_audio_ms.",
                    capped, n_utterances, hp.max_position);
    }
    const int64_t n_encoded = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    for (size_t i = 0; i < n; ++i) {
        UtteranceResult r;
        r.status = u[i].status;
        if (u[i].encoded) {
            write_transcript(r, m, outputs[i]);
            const uint8_t outcome = i < outcomes.size() ? outcomes[i] : uint8_t{kDecodeFinished};
            r.status = decode_outcome_status(outcome);
            r.encode_us = encoder_us / n_encoded;
            r.decode_us = decode_us / n_encoded;
        }
        s.batch_results.push_back(std::move(r));
    }
    if (env_truthy("SORNAK_PERF_DEBUG")) {
        log_message(kLogDebug,
                    "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                    "(batched)",
                    n_utterances, t_max, n_ctx, static_cast<double>(encoder_us) / 1000.0, n_utterances,
                    static_cast<double>(decode_us) / 1000.0);
    }
    return SORNAK_STATUS_OK;
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = dynamic_cast<MoonshineSession *>(base);
    const auto * model = session ? dynamic_cast<const MoonshineModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    dump_init();
    if (decodes_per_token(*model) || n_utterances == 1 || dump_enabled()) {
        session->batch_results.clear();
        return run_batch_serial(base, pcm, n_samples, n_utterances, params);
    }
    return run_batch_shared(*session, *model, pcm, n_samples, n_utterances);
}

}  // namespace sornak::moonshine
