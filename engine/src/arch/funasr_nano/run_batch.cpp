// The batched run: features of all utterances in parallel, the encoder and adaptor one utterance
// after another, then the family's batched prefill of all prompts and the core's batched greedy
// decoder. What cannot go batched goes one utterance at a time.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/encdec_decode.h"
#include "decode/whole_text_result.h"

namespace sornak::funasr_nano {
namespace {

using speech_llm::BatchUtterance;

constexpr int kSitePrefill = 131, kSiteStep = 132;
constexpr const char * kLabel = "funasr_nano run_batch";

struct BatchTimes {
    int64_t frontend_us = 0;
    int64_t encoder_us = 0;
};

// What an utterance's prompt does to the batch.
enum class PromptFit { kFits, kOwnStatus, kSerial };

// Encoder, adaptor and prompt of one utterance with features; a failure becomes its own status.
// kSerial when the shared hot-word list does not fit its budget.
PromptFit prepare(FunAsrNanoSession & s, const FunAsrNanoModel & m, int index, const PromptTokens & hot,
                  const sornak_run_params * params, BatchUtterance & x, BatchTimes * times) {
    const FunAsrNanoHparams & hp = m.hparams;
    const int32_t limit = run_context(m, s);
    EncodeTimes enc;
    sornak_status st = encode_audio(s, m, x.features, x.n_frames, kLabel, &enc);
    times->encoder_us += enc.encoder_us + enc.adaptor_us;
    x.valid = false;
    x.status = st;
    if (st != SORNAK_STATUS_OK) return PromptFit::kOwnStatus;
    const int32_t n_audio = audio_token_count(x.n_frames, hp.use_low_frame_rate);
    if (std::max(0, limit - kReservedPositions - n_audio) < static_cast<int32_t>(hot.vocab_ids.size()))
        return PromptFit::kSerial;
    const size_t rows = static_cast<size_t>(n_audio) * static_cast<size_t>(hp.ad_llm_dim);
    x.audio.assign(s.audio_embeds.begin(), s.audio_embeds.begin() + static_cast<std::ptrdiff_t>(rows));
    const char * language = params ? params->language : nullptr;
    st = build_prompt(m.vocab, m.chat, hot.vocab_text, language, default_itn(m, params), n_audio, &x.prompt);
    x.status = st;
    if (st != SORNAK_STATUS_OK) return PromptFit::kOwnStatus;
    const int32_t t = x.prompt.length();
    if (int64_t{t} + kOutputPositions > limit) {
        log_message(kLogError,
                    "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within "
                    "the %d-token context (need %d). Shorten the audio (see sornak_capabilities.max_audio_ms) or "
                    "split it.",
                    kLabel, index, n_audio, t - n_audio, limit, t + kOutputPositions);
        x.status = SORNAK_STATUS_INPUT_TOO_LONG;
        return PromptFit::kOwnStatus;
    }
    x.valid = true;
    return PromptFit::kFits;
}

// One utterance's result from its decoded tokens (end token dropped here when still there).
UtteranceResult batch_result(const FunAsrNanoModel & m, const BatchUtterance & x, int n_samples) {
    UtteranceResult r;
    std::vector<int32_t> tokens = x.tokens;
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    std::string text = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string raw = text;
    store_whole_text(r, std::move(text), std::move(raw), audio_duration_ms(n_samples, m.hparams.sample_rate));
    r.status = decode_outcome_status(x.outcome);
    return r;
}

}  // namespace

speech_llm::BatchDecodeSetup batch_decode_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s) {
    speech_llm::BatchDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.batch_label = kLabel;
    setup.prefill_label = "funasr_nano prefill(batched)";
    setup.step_label = "funasr_nano step(batched)";
    return setup;
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<FunAsrNanoSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const FunAsrNanoModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    FunAsrNanoSession & s = *session;
    const FunAsrNanoModel & m = *model;
    speech_llm::begin_batch(s);
    // The batched graphs need flash attention and name no tensors to dump.
    if (!s.flash_decoder || n_utterances == 1 || dump_enabled())
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    dump_init();
    const int32_t limit = run_context(m, s);
    PromptTokens hot;
    // A list that cannot be built fails every utterance alike: each gets that status as its own.
    if (build_vocabulary_text(m.vocab, params, limit - kReservedPositions, kLabel, &hot) != SORNAK_STATUS_OK)
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);

    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    BatchTimes times;
    times.frontend_us = speech_llm::compute_batch_features(s, *m.frontend, pcm, n_samples, u, kLabel);
    int32_t n_active = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (!u[i].valid) continue;
        switch (prepare(s, m, static_cast<int>(i), hot, params, u[i], &times)) {
            case PromptFit::kFits:
                ++n_active;
                break;
            case PromptFit::kOwnStatus:
                break;
            case PromptFit::kSerial:
                // Each utterance then trims the list to its own budget.
                return run_batch_serial(session, pcm, n_samples, n_utterances, params);
        }
    }
    if (n_active == 0) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }
    int32_t a_max = 0, p_max = 0;
    for (const BatchUtterance & x : u) {
        if (!x.valid) continue;
        a_max = std::max(a_max, x.prompt.n_audio());
        p_max = std::max(p_max, x.prompt.length());
    }
    const speech_llm::DecodePlan plan = speech_llm::plan_decode(m.budget.ms_per_encoder_frame, a_max, p_max, limit);
    speech_llm::BatchDecodeTimes dt;
    if (const sornak_status st = speech_llm::decode_batch(s, s.kv_batched, u, plan, batch_decode_setup(m, s), &dt);
        st != SORNAK_STATUS_OK)
        return st;

    for (size_t i = 0; i < u.size(); ++i) {
        const BatchUtterance & x = u[i];
        UtteranceResult r;
        if (x.valid) {
            r = batch_result(m, x, n_samples[i]);
            if (r.status != SORNAK_STATUS_OK) s.truncated = 1;
            r.frontend_us = times.frontend_us / n_active;
            r.encode_us = times.encoder_us / n_active;
            r.decode_us = dt.loop.elapsed_us / n_active;
        } else {
            r.status = x.status;
        }
        s.batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::funasr_nano
