// The batched run: features of all utterances in parallel, the encoder and projector one
// utterance at a time (their lengths differ), then the family's batched prefill and the core's
// batched greedy decoder over every utterance whose prompt fits. What cannot go batched goes one
// utterance at a time through the single run.
#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite/prompt.h"
#include "arch/granite/run.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/generation_budget.h"
#include "granite/stacked_mel.h"

namespace sornak::granite {
namespace {

using speech_llm::BatchUtterance;

// A prompt passes only if 256 positions remain after it: with a limit of 4096 tokens, 3840 prompt
// tokens go through and 3841 are refused. The same number is the floor of the output budget.
constexpr int32_t kMinOutputTokens = 256;
constexpr size_t kPrefillContextMib = 64;
constexpr size_t kStepContextMib = 32;
constexpr int kSitePrefill = 211, kSiteStep = 212;

speech_llm::BatchDecodeSetup batch_decode_setup(const GraniteModel & m, const GraniteSession & s) {
    speech_llm::BatchDecodeSetup setup;
    setup.lm = lm_run_setup(m, s);
    setup.prefill_site = kSitePrefill;
    setup.step_site = kSiteStep;
    setup.batch_label = "granite run_batch";
    setup.prefill_label = "granite prefill(batched)";
    setup.step_label = "granite step(batched)";
    // The shift turns MiB into bytes, so 64 becomes 67108864.
    setup.prefill_context_bytes = kPrefillContextMib << 20;
    setup.step_context_bytes = kStepContextMib << 20;
    return setup;
}

// Each utterance's stacked frames, from the features the batch computed; one that cannot be
// stacked keeps the status the single run would give it.
void stack_features(std::vector<BatchUtterance> & u, std::vector<int32_t> * frames) {
    // One slot per utterance, sized before the loop because the stacking call writes straight into
    // its slot. Slots of utterances already marked invalid stay 0.
    frames->assign(u.size(), 0);
    for (size_t i = 0; i < u.size(); ++i) {
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        std::vector<float> stacked;
        const sornak_status st =
            granite_family::stack_frame_pairs(x.features, x.n_mels, x.n_frames, &stacked, &(*frames)[i], "granite");
        if (st != SORNAK_STATUS_OK) {
            log_message(kLogError, "granite run_batch: utterance %d: mel/stack failed (%s)", static_cast<int>(i),
                        sornak_status_string(st));
            x.valid = false;
            x.status = st;
            continue;
        }
        // From here on the features are the stacked ones and their row count is frames[i], which
        // is what the encoder call must be given.
        x.features = std::move(stacked);
    }
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<GraniteSession *>(base);
    // The cast yields null for a null session as well as for one of another architecture, so a
    // single test covers both.
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const GraniteModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    GraniteSession & s = *session;
    const GraniteModel & m = *model;
    speech_llm::begin_batch(s);
    // The batched graphs need flash attention and name no tensors to dump.
    if (!s.flash_decoder || n_utterances == 1 || dump_enabled())
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);
    dump_init();

    const int32_t limit = run_context(m, s);
    std::vector<int32_t> prefix, suffix;
    int32_t vocab_tokens = 0;
    // Prefix and suffix are built once and shared by the batch, before any audio length is known.
    // The size of the vocabulary part is kept so that it can be checked against each utterance's
    // audio below.
    if (build_prompt(m, params, limit - kPromptReserve, &prefix, &suffix, &vocab_tokens) != SORNAK_STATUS_OK)
        return SORNAK_STATUS_INVALID_ARGUMENT;

    // Entries stay in input order and are never removed. The index i therefore ties together u,
    // frames and n_samples, and a failed utterance keeps its place with its own status.
    std::vector<BatchUtterance> u(static_cast<size_t>(n_utterances));
    speech_llm::BatchEncodeTimes times;
    times.mel_us = speech_llm::compute_batch_features(s, *m.frontend, pcm, n_samples, u, "granite run_batch");
    std::vector<int32_t> frames;
    stack_features(u, &frames);

    int32_t t_max = 0, n_audio_max = 0, n_valid = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        // Checked before each encoder run; an abort leaves at once, with no results appended for
        // the utterances already encoded.
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        BatchUtterance & x = u[i];
        if (!x.valid) continue;
        EncodeTimes et;
        const sornak_status st = encode_utterance(s, m, x.features.data(), frames[i], "granite encode_one", &et);
        // Added before the status test, so time spent on an utterance that fails still counts.
        times.encoder_us += et.encoder_us + et.projector_us;
        if (st != SORNAK_STATUS_OK) {
            x.valid = false;
            x.status = st;
            continue;
        }
        // The count and the embeddings are left on the session by the encoder call just made, so
        // both must be taken before the next utterance is encoded. If the vocabulary does not fit
        // beside this audio, the whole batch starts again from the PCM through the serial path,
        // and the encodings made so far are dropped.
        const int32_t n_audio = s.n_audio;
        // The shared vocabulary must fit beside every utterance's audio, as in its single run.
        if (std::max(0, limit - kPromptReserve - n_audio) < vocab_tokens)
            return run_batch_serial(session, pcm, n_samples, n_utterances, params);
        x.audio = s.audio_embeddings;
        x.prompt = audio_prompt(prefix, n_audio, suffix);
        const int32_t t = x.prompt.length();
        // The sum is widened to 64 bits so that a very long prompt cannot wrap and slip past the
        // test.
        if (limit < int64_t{t} + kMinOutputTokens) {
            log_message(kLogError,
                        "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                        "for output within the %d-token context (need %d). Shorten the audio (see "
                        "sornak_capabilities.max_audio_ms) or split it.",
                        static_cast<int>(i), n_audio, t - n_audio, limit, t + kMinOutputTokens);
            x.valid = false;
            x.status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // Reached only by utterances that will be decoded, so one that was refused as too long
        // does not stretch the shared cache or budget.
        t_max = std::max(t_max, t);
        n_audio_max = std::max(n_audio_max, n_audio);
        ++n_valid;
    }
    // With nothing left to decode the call itself still succeeds, and each utterance reports its
    // own failure.
    if (n_valid == 0) {
        speech_llm::append_status_results(s, u);
        return SORNAK_STATUS_OK;
    }

    speech_llm::DecodePlan plan;
    // One budget serves the whole batch, asked for with the largest audio count and then cut to
    // the room beside the longest prompt. With a limit of 4096, t_max 3000 and 2000 wanted, it
    // becomes 1096. As each accepted prompt left at least 256 positions, the cut never goes below
    // that.
    const int64_t wanted = std::max(generation_budget(m, params, std::max(n_audio_max, 1)), kMinOutputTokens);
    plan.budget = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(wanted, int64_t{limit} - t_max), 0));
    plan.cache_rows = decode_window(int64_t{t_max} + plan.budget, limit);
    speech_llm::BatchDecodeTimes dt;
    const sornak_status st = speech_llm::decode_batch(s, s.kv_batched, u, plan, batch_decode_setup(m, s), &dt);
    // A failure here concerns the whole batch, and it returns before the per-utterance results are
    // appended.
    if (st != SORNAK_STATUS_OK) return st;

    size_t longest = 0;
    speech_llm::append_batch_results(s, u, times, dt, [&](size_t i, const BatchUtterance & x, UtteranceResult & r) {
        longest = std::max(longest, x.tokens.size());
        // The utterance is const here, so a copy is trimmed. Only a final end token is dropped
        // before decoding, while the longest count above still includes it.
        std::vector<int32_t> tokens = x.tokens;
        if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
        const std::string decoded = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        store_decoded(m, params, decoded, utterance_ms(m, n_samples[i]), &r);
    });
    if (env_truthy("SORNAK_PERF_DEBUG")) {
        // The loop's own step count divides the time per step, and a count of zero prints 0
        // instead of dividing. The steps value in the message is the longest token list.
        const uint32_t steps = dt.loop.steps;
        log_message(kLogDebug,
                    "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                    "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                    n_utterances, plan.cache_rows, static_cast<int>(longest), t_max, n_audio_max, times.mel_us / 1000.0,
                    times.encoder_us / 1000.0, n_utterances, dt.prefill_us / 1000.0, dt.loop.elapsed_us / 1000.0,
                    steps ? dt.loop.elapsed_us / 1000.0 / steps : 0.0);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite
