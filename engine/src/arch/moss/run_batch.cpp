// The batched run: every utterance through the encoder one after another, then all prompts
// prefilled together into one batched cache and decoded together by the core's batched decoder.
// A batch whose prompts the single run would treat otherwise (a prompt long enough to be
// prefilled in chunks, fewer vocabulary terms kept) runs one utterance at a time.
#include <algorithm>
#include <vector>

#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/encdec_decode.h"
#include "decode/generation_budget.h"

namespace sornak::moss {
namespace {

using speech_llm::BatchUtterance;

constexpr int kSitePrefill = 125, kSiteStep = 126;

speech_llm::BatchDecodeSetup batch_decode_setup(const MossModel & m, const MossSession & s) {
    speech_llm::BatchDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.batch_label = "moss run_batch";
    setup.prefill_label = "moss prefill(batched)";
    setup.step_label = "moss step(batched)";
    return setup;
}

bool has_audio(const float * const * pcm, const int * n_samples, int i) { return pcm[i] && n_samples[i] >= 1; }

// Whether every prompt goes batched as its single run would: the vocabulary kept alike and no
// prompt long enough for a chunked prefill. The first utterance that fails decides.
bool batchable(const MossModel & m, const float * const * pcm, const int * n_samples, int n, int32_t limit,
               const std::vector<int32_t> & suffix, int32_t kept) {
    const HParams & hp = m.hparams;
    const int32_t chunk = prefill_chunk_size();
    const int32_t stored = static_cast<int32_t>(hp.prompt_suffix.size()), own = static_cast<int32_t>(suffix.size());
    for (int i = 0; i < n; ++i) {
        if (!has_audio(pcm, n_samples, i)) continue;
        const int32_t length = build_prompt(hp, audio_token_count(hp, n_samples[i]), &suffix).length();
        // The vocabulary room of this utterance's single run, whose prompt has the stored suffix.
        const int32_t room = std::max(0, limit - kMinOutputTokens - (length - own + stored));
        if (room < kept) return false;
        if (length > chunk) {
            log_message(kLogDebug,
                        "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                        "prefill can chunk",
                        i, static_cast<size_t>(length), chunk);
            return false;
        }
    }
    return true;
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<MossSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MossModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    MossSession & s = *session;
    const MossModel & m = *model;
    const HParams & hp = m.hparams;
    speech_llm::begin_batch(s);
    // The batched graphs need flash attention and name no tensors to dump.
    if (!s.flash_decoder || n_utterances == 1 || dump_init())
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    const int32_t limit = run_context(m, s);
    std::vector<int32_t> suffix;
    int32_t kept = 0;
    const int32_t budget = limit - kMinOutputTokens - static_cast<int32_t>(hp.prompt_prefix.size()) -
                           static_cast<int32_t>(hp.prompt_suffix.size());
    if (build_vocabulary_suffix(m, params, budget, &suffix, &kept) != SORNAK_STATUS_OK ||
        !batchable(m, pcm, n_samples, n_utterances, limit, suffix, kept))
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    std::vector<EncodeTimes> times(u.size());
    int32_t longest = 0, most_audio = 0, n_valid = 0;
    for (int i = 0; i < n_utterances; ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (!has_audio(pcm, n_samples, i)) continue;
        BatchUtterance & x = u[static_cast<size_t>(i)];
        int32_t t_enc = 0;
        const sornak_status st =
            encode(s, m, pcm[i], n_samples[i], false, &x.audio, &t_enc, &times[static_cast<size_t>(i)]);
        if (st != SORNAK_STATUS_OK) {
            x.status = st;
            continue;
        }
        x.prompt = build_prompt(hp, t_enc, &suffix);
        if (int64_t{limit} < int64_t{x.prompt.length()} + kMinOutputTokens) {
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        x.valid = true;
        longest = std::max(longest, x.prompt.length());
        most_audio = std::max(most_audio, t_enc);
        ++n_valid;
    }
    if (n_valid == 0) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }
    speech_llm::DecodePlan plan;
    plan.budget = output_budget(most_audio, limit - longest);
    plan.cache_rows = decode_window(int64_t{longest} + plan.budget, limit);
    speech_llm::BatchDecodeTimes dt;
    const sornak_status st = speech_llm::decode_batch(s, s.kv_batched, u, plan, batch_decode_setup(m, s), &dt);
    if (st != SORNAK_STATUS_OK) return st;

    for (size_t i = 0; i < u.size(); ++i) {
        const BatchUtterance & x = u[i];
        UtteranceResult r;
        if (x.valid) {
            fill_utterance_result(&r, m, params, x.tokens, n_samples[i]);
            r.status = decode_outcome_status(x.outcome);
            if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
            r.frontend_us = times[i].features_us;
            r.encode_us = times[i].encoder_us;
            r.decode_us = dt.loop.elapsed_us / n_valid;
        } else {
            r.status = x.status;
        }
        s.batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moss
