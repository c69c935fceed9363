// The batched-run hook. On a GPU back end with flash attention the utterances' features are
// computed in parallel, each utterance is encoded on its own, and all are decoded together over a
// batched cache; otherwise each goes through the single run.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/cohere/graphs.h"
#include "arch/cohere/model.h"
#include "arch/cohere/run.h"
#include "backend/device_select.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/encdec_batch_run.h"
#include "decode/encdec_decode.h"
#include "decode/encdec_step_io.h"
#include "fastconformer/encoder_pass.h"

namespace sornak::cohere {
namespace {

constexpr size_t kCrossContextBytes = size_t{8} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
// Each goes to allocate as its site argument: one for the cross-attention graph, one for every
// step graph, whatever its window.
constexpr int kSiteCross = 11, kSiteStep = 12;

sornak_status fail(const char * text, sornak_status st) {
    log_message(kLogError, "%s", text);
    return st;
}

// The batched path once the prompt is known.
class BatchRun {
  public:
    // The session and the model are held by reference and must outlive this object. u_ gets its n
    // entries at once, because the later stages index it by utterance number.
    BatchRun(CohereSession & s, const CohereModel & m, int n) : s_(s), m_(m), n_(n), u_(static_cast<size_t>(n)) {}

    // The stages depend on each other in this order: features fills the mel data that encode_all
    // reads, encode_all finds t_max_, prepare_cache sizes the cache from it, and fill_cross_kv
    // writes into that cache and makes the mask that step_job uploads. An error returned from here
    // leaves batch_results without entries from this run.
    sornak_status run(const float * const * pcm, const int * n_samples, const std::vector<int32_t> & prompt) {
        features(pcm, n_samples);
        if (const sornak_status st = encode_all(); st != SORNAK_STATUS_OK) return st;
        // With no encoder frames at all there is nothing to attend to, so no cache is made. Each
        // utterance still gets an entry with its own status, in input order, and the call as a
        // whole succeeds.
        if (t_max_ < 1) {
            for (const BatchUtterance & x : u_) {
                UtteranceResult r;
                r.status = x.status;
                s_.batch_results.push_back(std::move(r));
            }
            return SORNAK_STATUS_OK;
        }
        if (const sornak_status st = prepare_cache(); st != SORNAK_STATUS_OK) return st;
        // The clock starts after the cache is ready, so the decode time covers the cross-attention
        // fill and the token loop but not a cache allocation.
        const int64_t decode_start = now_us();
        if (const sornak_status st = fill_cross_kv(); st != SORNAK_STATUS_OK) return st;
        // The first step window is 64, halved until it fits the cap: a cap of 40 gives 32.
        int w0 = 64;
        while (w0 > window_cap_) w0 /= 2;
        // The decode loop obtains its step graph for a window of w through this callback. It
        // captures this, so it must not be kept beyond the run.
        const EncDecStepJob job = [this](int w, EncDecStepIO & io) { return step_job(w, io); };
        std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n_));
        std::vector<uint8_t> outcomes;
        const sornak_status st =
            encdec_decode_batched(s_, s_.run_sched, job, prompt, kPromptTokens, w0, budget_, window_cap_,
                                  m_.hparams.eos_id, n_, active_utterances(u_), outputs, nullptr, &outcomes);
        if (st != SORNAK_STATUS_OK) return st;
        // Must be set before append_results, which shares it out among the utterances.
        decode_us_ = now_us() - decode_start;
        append_results(outputs, outcomes);
        if (env_truthy("SORNAK_PERF_DEBUG")) {
            log_message(kLogDebug,
                        "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  "
                        "enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                        n_, t_max_, window_cap_, kPromptTokens, mel_us_ / 1000.0, encode_us_ / 1000.0, n_,
                        decode_us_ / 1000.0);
        }
        return SORNAK_STATUS_OK;
    }

  private:
    // Each utterance's features with a single-threaded front end, utterances in parallel.
    void features(const float * const * pcm, const int * n_samples) {
        mel_us_ = batch_features(*m_.frontend, s_.run_threads(), pcm, n_samples, u_);
    }

    // Encodes one utterance at a time on the one session and keeps each output in host memory,
    // since the next encode reuses the session's compute context. A bad utterance only clears its
    // own ok flag and the rest go on; an abort request ends the whole batch.
    sornak_status encode_all() {
        const CohereHParams & hp = m_.hparams;
        for (int i = 0; i < n_; ++i) {
            BatchUtterance & x = u_[static_cast<size_t>(i)];
            if (s_.abort_requested()) return SORNAK_STATUS_ABORTED;
            if (!x.ok) continue;
            char subject[64];
            std::snprintf(subject, sizeof subject, "cohere run_batch: utterance %d", i);
            // The length is checked before any encoder work, so an overlong utterance costs
            // nothing more and gets its own status.
            if (check_encoder_length(x.frames, hp.enc_subsampling_factor, hp.enc_pos_emb_max_len, m_.caps.max_audio_ms,
                                     subject) != SORNAK_STATUS_OK) {
                x.status = SORNAK_STATUS_INPUT_TOO_LONG;
                x.ok = false;
                continue;
            }
            int64_t us = 0;
            if (encode_to_host(s_, m_, x.mel, x.frames, "cohere encode_one_to_host", x.enc, &x.t_enc, &us) !=
                SORNAK_STATUS_OK) {
                x.ok = false;
                continue;
            }
            encode_us_ += us;
            t_max_ = std::max(t_max_, x.t_enc);
        }
        // The encoder outputs are all in host vectors by now, and the context that held the last
        // one is freed when the next graph is built, so the handle must not survive.
        s_.enc_out = nullptr;
        return SORNAK_STATUS_OK;
    }

    // A window cap that holds the budget; the cache is reused, zeroed, only at exactly this shape.
    sornak_status prepare_cache() {
        const CohereHParams & hp = m_.hparams;
        const int32_t context = cache_context(hp, s_.n_ctx);
        // The longest utterance sets the budget, as all rows share one cache shape.
        budget_ = generation_budget(m_, t_max_, context);
        // A budget of 512 with the ten prompt ids needs 522 positions, so the cap becomes 1024 if
        // the cache context allows that many.
        window_cap_ = step_window(budget_, context);
        if (encdec_kv_cache_fits(s_.kv, n_, t_max_, window_cap_)) {
            encdec_kv_cache_rewind(&s_.kv, true);
            return SORNAK_STATUS_OK;
        }
        kv_cache_reset(&s_.kv);
        // Every setting other than F32 gives a half-precision cache.
        const ggml_type type = s_.kv_type == SORNAK_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        if (!kv_cache_init_batched(&s_.kv, m_.backends.primary, window_cap_, t_max_, hp.dec_hidden, hp.dec_n_layers, n_,
                                   type))
            return fail("cohere run_batch: batched KV cache allocation failed — out of memory.",
                        SORNAK_STATUS_OUT_OF_MEMORY);
        return SORNAK_STATUS_OK;
    }

    // Every utterance's cross keys and values at the start of its slot, and the cross mask that
    // opens each one's own frames (one frame for an utterance left out, so no row is all masked).
    sornak_status fill_cross_kv() {
        const CohereHParams & hp = m_.hparams;
        if (!new_compute_ctx(s_, kCrossContextBytes))
            return fail("cohere run_batch: ggml_init for cross_kv failed — out of memory.",
                        SORNAK_STATUS_OUT_OF_MEMORY);
        const CohereCrossKvGraph g = build_cross_kv_graph_batched(s_.run_ctx, m_.weights, hp, s_.kv, t_max_, n_);
        if (!g.graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s_, g.graph, kSiteCross))
            return fail("cohere run_batch: cross_kv graph allocation failed — out of memory.",
                        SORNAK_STATUS_OUT_OF_MEMORY);
        std::vector<float> host;
        // Shorter utterances are padded to t_max_ frames so that the rows line up. With lengths of
        // 50 and 80, both rows take 80 frames and the mask opens only the first 50 of row one.
        pack_cross_batch(u_, t_max_, static_cast<size_t>(hp.dec_hidden), &host, &cross_mask_);
        if (compute_cross_kv(s_.run_sched, s_.run_threads(), g, host, s_.kv) != GGML_STATUS_SUCCESS)
            return SORNAK_STATUS_BACKEND_ERROR;
        return SORNAK_STATUS_OK;
    }

    // Builds the graph for one window size. The new context frees the previous graph, so an io
    // from an earlier call is invalid afterwards; the cached keys and values live in s_.kv and not
    // in this context.
    sornak_status step_job(int window, EncDecStepIO & io) {
        if (!new_compute_ctx(s_, kStepContextBytes)) return SORNAK_STATUS_OUT_OF_MEMORY;
        const CohereBatchedStepGraph g =
            build_step_graph_batched(s_.run_ctx, m_.weights, m_.hparams, s_.kv, window, t_max_, n_, s_.decoder_flash);
        if (!g.graph || !g.argmax) return SORNAK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s_, g.graph, kSiteStep)) return SORNAK_STATUS_OUT_OF_MEMORY;
        // The mask tensor has storage only after allocate, and each new graph has its own, so the
        // upload is repeated here. The size comes from the tensor, so cross_mask_ must hold at
        // least that many bytes.
        ggml_backend_tensor_set(g.cross_mask, cross_mask_.data(), 0, ggml_nbytes(g.cross_mask));
        io = batched_step_io(g);
        return SORNAK_STATUS_OK;
    }

    void append_results(const std::vector<std::vector<int32_t>> & outputs, const std::vector<uint8_t> & outcomes) {
        // At least 1, so that the divisions below are defined when every utterance was left out.
        const int64_t n_ok =
            std::max<int64_t>(1, std::count_if(u_.begin(), u_.end(), [](const BatchUtterance & x) { return x.ok; }));
        // One entry is pushed per utterance, failed ones included, so that results stay aligned
        // with the input. A failed one carries only its status.
        for (int i = 0; i < n_; ++i) {
            const BatchUtterance & x = u_[static_cast<size_t>(i)];
            UtteranceResult r;
            r.status = x.status;
            if (x.ok) {
                fill_result(r, m_, outputs[static_cast<size_t>(i)]);
                r.has_result = 1;  // also for an utterance that ended at once
                // An utterance with no recorded outcome is treated as outcome 0.
                const uint8_t outcome = static_cast<size_t>(i) < outcomes.size() ? outcomes[static_cast<size_t>(i)] : 0;
                r.status = decode_outcome_status(outcome);
                // The flag belongs to the session, so a single unfinished utterance marks the
                // whole batch.
                if (outcome != kDecodeFinished) s_.truncated = 1;
                // The batch totals are split evenly, not measured per utterance: 900 us of
                // decoding over three good utterances is reported as 300 us each.
                r.frontend_us = mel_us_ / n_ok;
                r.encode_us = encode_us_ / n_ok;
                r.decode_us = decode_us_ / n_ok;
            }
            s_.batch_results.push_back(std::move(r));
        }
    }

    CohereSession & s_;
    const CohereModel & m_;
    const int n_;
    std::vector<BatchUtterance> u_;
    // Encoder frames of the longest utterance encoded, and the cross-attention length of every
    // row; still 0 after encode_all when none was encoded.
    int t_max_ = 0;
    int32_t budget_ = 0;
    int32_t window_cap_ = 0;
    // Filled once by fill_cross_kv and uploaded again for each step graph.
    std::vector<ggml_fp16_t> cross_mask_;
    int64_t mel_us_ = 0;
    int64_t encode_us_ = 0;
    int64_t decode_us_ = 0;
};

}  // namespace

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    // A session or model of another architecture makes these casts null and is turned down below.
    auto * session = dynamic_cast<CohereSession *>(base);
    const auto * model = session ? dynamic_cast<const CohereModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    // A lone utterance and an active dump also take the serial path, whatever the back end.
    if (n_utterances < 2 || !is_gpu_kind(model->backends.primary_kind) || !session->decoder_flash || dump_enabled())
        return run_batch_serial(base, pcm, n_samples, n_utterances, params);
    dump_init();
    // The name of a missing piece is not asked for; the empty list alone is the failure sign.
    const std::vector<int32_t> prompt = build_prompt(*model, params ? params->language : nullptr, nullptr);
    if (prompt.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    BatchRun batch(*session, *model, n_utterances);
    return batch.run(pcm, n_samples, prompt);
}

}  // namespace sornak::cohere
