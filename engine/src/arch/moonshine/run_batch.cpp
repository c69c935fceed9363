// The batched-run hook. On GPU back ends the utterances are encoded one by one and decoded
// together over a batched cache; on CPU-like back ends, for one utterance and while dumping, each
// goes through the single run.
#include <algorithm>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/run.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/encdec_decode.h"
#include "moonshine/batch_decode.h"

namespace sornak::moonshine {
namespace {

// Binds the session and the shared parameters into a callback that takes just one utterance's
// samples and count, so the generic loop needs no knowledge of this model's run. The captures are
// by reference, so the callback must not outlive this call.
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

}  // namespace

// Works in three passes over the same index i: encode into u[i], decode all entries at once, then
// turn u[i], outputs[i] and outcomes[i] into one result. The old results are cleared first and new
// ones are added only after decoding, or when nothing was encoded, so an abort or a cache or
// decode error returns without adding any.
sornak_status run_batch_shared(MoonshineSession & s, const MoonshineModel & m, const float * const * pcm,
                               const int * n_samples, int n_utterances) {
    const MoonshineHParams & hp = m.hparams;
    const auto n = static_cast<size_t>(n_utterances);
    s.batch_results.clear();
    std::vector<BatchEntry> u(n);
    const EncodeTexts texts = {"moonshine encode: compute context allocation failed — out of memory.",
                               "moonshine encode: encoder graph allocation failed — out of memory.", nullptr};
    int t_max = 0;
    int64_t encoder_us = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // A null or empty utterance keeps the entry's initial status and is not encoded, but it
        // still gets a result below, so results line up with the caller's inputs.
        if (!pcm[i] || n_samples[i] <= 0) continue;
        int64_t us = 0;
        // The utterance keeps the real reason it was not encoded.
        u[i].status = encode_samples(s, m, pcm[i], n_samples[i], texts, &us);
        // One failed utterance does not end the batch; its status stays in its entry and the
        // others go on.
        if (u[i].status != SORNAK_STATUS_OK) continue;
        u[i].encoded = true;
        // The next encode_samples call replaces enc_host and t_enc, so this utterance's values are
        // taken out before the loop goes on.
        u[i].frames = s.enc_host;
        u[i].t = s.t_enc;
        encoder_us += us;
        t_max = std::max(t_max, s.t_enc);
    }
    // With no frames at all there is nothing to size a cache for. The call itself succeeds, and
    // each result carries its own status.
    if (t_max < 1) {
        for (const BatchEntry & x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return SORNAK_STATUS_OK;
    }

    // The cache is sized by the longest encoder output and by all n utterances, skipped ones
    // included, so index i needs no remapping.
    sornak_status st =
        prepare_batched_cache(&s.kv, m.backends.primary, hp, t_max, n_utterances, kv_element_type(s.kv_type));
    if (st != SORNAK_STATUS_OK) return st;
    BatchDecodeSetup setup;
    setup.owner = "moonshine run_batch";
    setup.view = decoder_view(m.weights, hp);
    setup.n_ctx = setup.first_window = s.kv.n_ctx;
    setup.budget = hp.max_position;
    setup.start_id = hp.decoder_start_id;
    setup.eos_id = hp.eos_id;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> outcomes;
    int64_t decode_us = 0;
    if ((st = decode_batch(s, s.kv, setup, u, &outputs, &outcomes, &decode_us)) != SORNAK_STATUS_OK) return st;
    const int n_ctx = setup.n_ctx;

    // Any outcome other than finished counts as cut short, whether by the position cap or by
    // repetition. The session has a single flag, so one such utterance sets it for the whole
    // batch.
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
    // The divisor that spreads the batch times evenly over the encoded utterances. With five
    // utterances, two of them skipped, and 9000 us of encoding, each of the three encoded ones
    // reports 3000 us.
    const int64_t n_encoded =
        std::max<int64_t>(1, std::count_if(u.begin(), u.end(), [](const BatchEntry & e) { return e.encoded; }));
    for (size_t i = 0; i < n; ++i) {
        UtteranceResult r;
        r.status = u[i].status;
        if (u[i].encoded) {
            write_transcript(r, m, outputs[i]);
            // An utterance without a recorded outcome counts as finished.
            const uint8_t outcome = i < outcomes.size() ? outcomes[i] : uint8_t{kDecodeFinished};
            // The decode outcome replaces the encode status, which was OK here. The transcript is
            // already written, so a truncated utterance keeps its partial text beside its status.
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
    // A session of another type gives a null model too, so the one test below covers both casts.
    const auto * model = session ? dynamic_cast<const MoonshineModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Must come before dump_enabled() is asked below.
    dump_init();
    if (decodes_per_token(*model) || n_utterances == 1 || dump_enabled()) {
        session->batch_results.clear();
        return run_batch_serial(base, pcm, n_samples, n_utterances, params);
    }
    return run_batch_shared(*session, *model, pcm, n_samples, n_utterances);
}

}  // namespace sornak::moonshine
