// The batched-run hook. On a GPU back end with flash attention the utterances are encoded one by
// one and decoded together over a batched cache; otherwise each goes through the single run.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <climits>
#include <vector>

#include "arch/canary/graphs.h"
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "arch/canary/run.h"
#include "backend/device_select.h"
#include "backend/teardown.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/generation_budget.h"
#include "decode/batch_loops.h"
#include "decode/encdec_batch_run.h"
#include "decode/encdec_decode.h"
#include "decode/encdec_step_io.h"
#include "fastconformer/encoder_pass.h"

namespace sornak::canary {
namespace {

// The shift is done on size_t, so these come to 8 MiB and 16 MiB. Each is handed to
// reset_run_context just before the matching graph is built.
constexpr size_t kCrossContext = size_t{8} << 20;
constexpr size_t kStepContext = size_t{16} << 20;
constexpr int kSiteCross = 1789, kSiteStep = 1844;

sornak_status fail(const char * text, sornak_status st) {
    log_message(kLogError, "%s", text);
    return st;
}

}  // namespace

// The job captures the session and params by reference, so each utterance goes through the
// ordinary single run with the same settings. Gathering results and statuses is left to
// batch_serial_loop.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

// One prompt, built from the shared params, serves the whole batch. A bad or overlong utterance
// only marks its own BatchUtterance and the others go on, while an error in a shared stage
// (prompt, cache, cross keys and values, decoding) ends the whole call.
sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = dynamic_cast<CanarySession *>(base);
    // The model cast is tried only when the session cast worked, so a session of another
    // architecture ends as INVALID_ARGUMENT below instead of a null dereference.
    const auto * model = session ? dynamic_cast<const CanaryModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Decided before the session's batch state is touched, so the serial path starts from an
    // unchanged session. A single utterance goes there too.
    if (n_utterances < 2 || !is_gpu_kind(model->backends.primary_kind) || !session->flash_decoder || dump_enabled())
        return run_batch_serial(base, pcm, n_samples, n_utterances, params);
    CanarySession & s = *session;
    const CanaryModel & m = *model;
    const CanaryHParams & hp = m.hparams;
    dump_init();

    const PromptRequest request = resolve_request(hp, params);
    sornak_status st = check_request(m, request, false);
    if (st != SORNAK_STATUS_OK) return st;
    const std::vector<int32_t> prompt = build_prompt(m, request, {});
    if (prompt.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    const int32_t context = decoder_context(hp, s.n_ctx);
    const int n_prompt = static_cast<int>(prompt.size());
    // A prompt exactly as long as the context passes. From here on context - n_prompt is zero or
    // more, which is the room handed to the budget below.
    if (n_prompt > context) return run_batch_serial(base, pcm, n_samples, n_utterances, params);

    // Features in parallel, each utterance with a single-threaded front end.
    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    // The time returned covers the whole batch; it is divided among the active utterances when the
    // results are written.
    const int64_t mel_us = batch_features(*m.frontend, s.run_threads(), pcm, n_samples, u);

    // Encoding, one utterance at a time.
    int t_max = 0;
    int64_t encode_us = 0;
    for (int i = 0; i < n_utterances; ++i) {
        BatchUtterance & x = u[static_cast<size_t>(i)];
        // An abort is noticed between two encodes and ends the whole batch, not just this
        // utterance.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (!x.ok) {
            x.status = SORNAK_STATUS_INVALID_ARGUMENT;
            continue;
        }
        char subject[64];
        std::snprintf(subject, sizeof subject, "canary run_batch: utterance %d", i);
        // Checked before the encoder graph is built, so an overlong utterance costs no encoder
        // work and leaves t_max alone.
        if (check_encoder_length(x.frames, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms, subject) !=
            SORNAK_STATUS_OK) {
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            x.ok = false;
            continue;
        }
        // encode_mel reads the session's mel buffer, so the utterance's features are swapped in
        // without a copy. The swap back comes before the status test so that success and failure
        // both restore the session's own buffer.
        s.mel.swap(x.mel);
        Encoded enc;
        st = encode_mel(s, m, x.frames, "canary encode_one_to_host", &enc);
        s.mel.swap(x.mel);
        if (st != SORNAK_STATUS_OK) {
            x.status = st;
            x.ok = false;
            continue;
        }
        encode_us += enc.encode_us;
        // The session has one host copy of the encoder output and the next encode_mel writes into
        // it again, so the utterance must take its own now.
        x.enc = s.enc_host;
        x.t_enc = enc.t_enc;
        // Only encoded utterances reach this line. Lengths 50, 120 and 80 give 120, the encoder
        // width that the cache, the cross mask and the step graphs are all built for.
        t_max = std::max(t_max, x.t_enc);
    }
    s.enc_out = nullptr;
    s.batch_results.clear();
    // Nothing was encoded, yet the call returns OK: every utterance gets an entry with its own
    // status, and the caller has to look there for the failures.
    if (t_max < 1) {
        for (const BatchUtterance & x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return SORNAK_STATUS_OK;
    }

    // Budget and cache.
    const int32_t budget = generation_budget(m.budget.ms_per_encoder_frame, t_max, 512, context - n_prompt);
    // The sum is formed in 64 bits so that prompt plus budget can't overflow before decode_window
    // sees the context limit.
    const int32_t kv_cap = decode_window(int64_t{n_prompt} + budget, context);
    CanaryKvCache & kv = s.kv;
    // A cache left by an earlier batch is rewound and used again when it fits this batch size,
    // encoder width and length; otherwise a new one is set up.
    if (encdec_kv_cache_fits(kv, n_utterances, t_max, kv_cap)) {
        encdec_kv_cache_rewind(&kv, true);
    } else {
        const ggml_type type = s.kv_type == SORNAK_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init_batched(&kv, m.backends.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers,
                                   n_utterances, type)) {
            log_message(kLogError,
                        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                        "layers x %d batch) — out of memory.",
                        kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n_utterances);
            return SORNAK_STATUS_OUT_OF_MEMORY;
        }
    }
    // Started after the cache is ready, so decode_us includes the cross keys and values but not
    // the cache allocation.
    const int64_t decode_start = now_us();

    // Cross keys and values of every utterance, each at the start of its slot.
    if (!s.reset_run_context(kCrossContext))
        return fail("canary run_batch: cross-KV compute context allocation failed — out of memory.",
                    SORNAK_STATUS_OUT_OF_MEMORY);
    const CrossKvGraph cg = build_cross_kv_graph_batched(s.run_ctx, m.weights, hp, kv, t_max, n_utterances);
    if (!cg.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler must let go of the previous graph's allocation before it can allocate this
    // one.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, cg.graph, "canary", kSiteCross, 0))
        return fail("canary run_batch: cross-KV graph allocation failed — out of memory.", SORNAK_STATUS_OUT_OF_MEMORY);
    std::vector<float> host;
    std::vector<ggml_fp16_t> cross_mask;
    // Brings utterances of different lengths to the common width t_max. The mask is kept in this
    // function's scope because step_job uploads it again for each graph it builds.
    pack_cross_batch(u, t_max, static_cast<size_t>(hp.dec_d_model), &host, &cross_mask);
    const std::vector<uint8_t> active = active_utterances(u);
    if (compute_cross_kv(s.run_sched, s.run_threads(), cg, host, kv) != GGML_STATUS_SUCCESS)
        return SORNAK_STATUS_BACKEND_ERROR;

    // Decoding all utterances together.
    int window = 64;
    while (window > kv_cap) window /= 2;
    // Builds and allocates a step graph for window w and hands its tensors back through io. It
    // resets the run context that cg was built in, so cg must not be used once decoding has begun.
    const EncDecStepJob step_job = [&](int w, EncDecStepIO & io) {
        if (!s.reset_run_context(kStepContext)) return SORNAK_STATUS_OUT_OF_MEMORY;
        const BatchedStepGraph g =
            build_step_graph_batched(s.run_ctx, m.weights, hp, kv, w, t_max, n_utterances, s.flash_decoder);
        if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.run_sched);
        if (!sched_alloc_graph_reported(s.run_sched, g.graph, "canary", kSiteStep, 0))
            return SORNAK_STATUS_OUT_OF_MEMORY;
        // Has to follow the allocation, since the tensor has no backend memory before it. The byte
        // count comes from the tensor, so the host mask must be packed for the same t_max and
        // n_utterances.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, ggml_nbytes(g.cross_mask));
        io = batched_step_io(g);
        return SORNAK_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n_utterances));
    std::vector<uint8_t> outcomes;
    // On failure batch_results stays empty, as it was cleared above and nothing has been added
    // since.
    st = encdec_decode_batched(s, s.run_sched, step_job, prompt, n_prompt, window, static_cast<int>(budget), kv_cap,
                               hp.eos_id, n_utterances, active, outputs, nullptr, &outcomes);
    if (st != SORNAK_STATUS_OK) return st;
    const int64_t decode_us = now_us() - decode_start;

    const bool keep_special = params && params->keep_special_tokens;
    // At least 1, so the divisions below hold with no active utterance. With three active, a
    // mel_us of 90000 is reported as 30000 for each.
    const int64_t n_ok = std::max<int64_t>(1, std::count(active.begin(), active.end(), 1));
    // Results are pushed in input order, one per utterance, so index i matches pcm[i]. An inactive
    // one carries only its status.
    for (int i = 0; i < n_utterances; ++i) {
        UtteranceResult r;
        r.status = u[static_cast<size_t>(i)].status;
        if (active[static_cast<size_t>(i)]) {
            const std::vector<int32_t> & tokens = outputs[static_cast<size_t>(i)];
            // The visible text comes from these filtered ids, while raw_text below decodes all the
            // output tokens.
            std::vector<int32_t> kept;
            for (int32_t id : tokens)
                if (keep_special || !m.vocab.is_special(id)) kept.push_back(id);
            std::string text = m.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
            // Drops a single leading space, so " hello" becomes "hello"; raw_text keeps it.
            if (!text.empty() && text.front() == ' ') text.erase(0, 1);
            SegmentEntry segment;
            segment.text = text;
            r.segments.push_back(std::move(segment));
            r.text = text;
            r.raw_text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
            r.timestamp_kind = SORNAK_TIMESTAMPS_NONE;
            r.has_result = 1;
            // An utterance beyond the end of outcomes counts as outcome 0.
            const uint8_t outcome = static_cast<size_t>(i) < outcomes.size() ? outcomes[static_cast<size_t>(i)] : 0;
            r.status = decode_outcome_status(outcome);
            // The text already stored stays in the result; the session flag is raised if even one
            // utterance ended this way.
            if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
            r.frontend_us = mel_us / n_ok;
            r.encode_us = encode_us / n_ok;
            r.decode_us = decode_us / n_ok;
        }
        s.batch_results.push_back(std::move(r));
    }
    if (env_truthy("SORNAK_PERF_DEBUG")) {
        log_message(kLogDebug,
                    "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                    "(serial x%d)  decode=%.1fms (batched)",
                    n_utterances, t_max, kv_cap, n_prompt, mel_us / 1000.0, encode_us / 1000.0, n_utterances,
                    decode_us / 1000.0);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::canary
