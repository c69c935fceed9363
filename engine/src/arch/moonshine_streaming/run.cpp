// The offline run: the samples padded to whole frames, encoded (in windows when long), adapted,
// their cross keys and values computed, then greedy decoding into the session result; and the
// batch of such runs.
#include <algorithm>
#include <chrono>
#include <vector>

#include "arch/moonshine_streaming/decoder_graphs.h"
#include "arch/moonshine_streaming/encoder_graph.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/passes.h"
#include "backend/device_select.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"
#include "decode/encdec_decode.h"
#include "moonshine/batch_decode.h"

namespace sornak::moonshine_streaming {
namespace {

// Self positions of a batched decode at most: every sequence holds a cache row per position.
constexpr int32_t kBatchPositions = 2048;

}  // namespace

// Rounds the frame count up, so the result is the shortest multiple of frame_len that holds all
// samples, with zeros after them. With frame_len 80, 161 samples give (161 + 79) / 80 = 3 frames,
// or 240 floats of which the last 79 are zero. The sum is done in 64 bits, so it cannot overflow
// near the top of int.
std::vector<float> padded_samples(const HParams & hp, const float * pcm, int n_samples) {
    const int64_t frames = (int64_t{n_samples} + hp.frame_len - 1) / hp.frame_len;
    std::vector<float> out(static_cast<size_t>(frames * hp.frame_len), 0.0f);
    std::copy_n(pcm, n_samples, out.begin());
    return out;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * session = dynamic_cast<MoonshineStreamingSession *>(base);
    // A null base also ends here, since dynamic_cast of a null pointer gives null.
    if (!session || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MoonshineStreamingModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    MoonshineStreamingSession & s = *session;
    const MoonshineStreamingModel & m = *model;
    const HParams & hp = m.hparams;
    // Calls rejected above leave the session untouched. From here on the earlier result is gone,
    // whether or not this run succeeds.
    s.clear_result();
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    // The encoder pass adds to encode_us instead of setting it, so without this reset the times
    // would pile up over runs.
    s.frontend_us = s.encode_us = s.decode_us = 0;

    const std::vector<float> samples = padded_samples(hp, pcm, n_samples);
    const int frames = encoder_frames(hp, static_cast<int64_t>(samples.size()));
    // The frame count comes from the padded length alone, so an input over the limit is refused
    // before anything is computed.
    if (frames > hp.max_position) {
        log_message(kLogError,
                    "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit "
                    "(%.1f s). Shorten the audio or stream it. See sornak_capabilities.max_audio_ms.",
                    frames, hp.max_position, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    std::vector<float> rows, adapted;
    int T = 0;
    // Each stage runs only if the one before it succeeded, and T as written here sizes all the
    // later stages.
    sornak_status st = encode_windowed(s, m, samples.data(), static_cast<int>(samples.size()), true, &rows, &T);
    if (st == SORNAK_STATUS_OK) st = run_adapter(s, m, rows, T, 0, true, &adapted);
    if (st == SORNAK_STATUS_OK) st = fill_cross_kv(s, m, adapted, T);
    if (st == SORNAK_STATUS_OK) st = decode_greedy(s, m, T, true, false);
    if (st != SORNAK_STATUS_OK) return st;
    // Both cases come after a decode that itself returned OK, so the status only qualifies the
    // transcript. Repetition is tested first and wins if both flags are set.
    if (s.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return s.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

// A failure of one utterance is kept in its own entry and the others go on, while an abort, a
// failed cache allocation or a failed decode ends the whole batch. The results are appended only
// at the end, so those early returns leave batch_results empty. The arguments are not checked
// here; run_batch does that.
sornak_status run_batch_shared(MoonshineStreamingSession & s, const MoonshineStreamingModel & m,
                               const float * const * pcm, const int * n_samples, int n_utterances) {
    const HParams & hp = m.hparams;
    const auto n = static_cast<size_t>(n_utterances);
    s.batch_results.clear();
    std::vector<moonshine::BatchEntry> u(n);
    const int64_t encode_start = now_us();
    int t_max = 0;
    std::vector<float> rows;
    for (size_t i = 0; i < n; ++i) {
        if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
        // A skipped utterance keeps the entry's initial status and its slot, so results stay in
        // input order.
        if (!pcm[i] || n_samples[i] <= 0) continue;
        const std::vector<float> samples = padded_samples(hp, pcm[i], n_samples[i]);
        int T = encoder_frames(hp, static_cast<int64_t>(samples.size()));
        if (T > hp.max_position) {
            log_message(kLogError,
                        "moonshine_streaming run_batch: utterance %zu input too long - %d encoder frames exceed the "
                        "model's %d-frame limit. See sornak_capabilities.max_audio_ms.",
                        i, T, hp.max_position);
            u[i].status = SORNAK_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // The utterance keeps the real reason it was not encoded.
        u[i].status = encode_windowed(s, m, samples.data(), static_cast<int>(samples.size()), false, &rows, &T);
        // The adapted frames stay in the entry until the joint decode, while the encoder rows are
        // scratch space reused by the next utterance.
        if (u[i].status == SORNAK_STATUS_OK) u[i].status = run_adapter(s, m, rows, T, 0, false, &u[i].frames);
        // An abort concerns the whole batch, so it must be told apart from errors that cost only
        // one utterance.
        if (u[i].status == SORNAK_STATUS_ABORTED) return SORNAK_STATUS_ABORTED;
        if (u[i].status != SORNAK_STATUS_OK) continue;
        u[i].encoded = true;
        u[i].t = T;
        // The longest encoded utterance sets the cross length of the shared cache.
        t_max = std::max(t_max, T);
    }
    const int64_t encode_us = now_us() - encode_start;
    // With nothing encoded there is nothing to decode. The call still succeeds and gives one
    // result per utterance, each with its own status.
    if (t_max < 1) {
        for (const moonshine::BatchEntry & x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return SORNAK_STATUS_OK;
    }

    moonshine::BatchDecodeSetup setup;
    setup.owner = "moonshine_streaming run_batch";
    setup.view = decoder_view(m.weights, hp);
    // The cache length and the generation budget are the same number: a max_position of 4096 gives
    // 2048 for both, one of 1024 gives 1024.
    setup.n_ctx = setup.budget = std::min(hp.max_position, kBatchPositions);
    // Doubling yields the largest power of two not above min(n_ctx, 64): 64 for an n_ctx of 2048,
    // 32 for an n_ctx of 50.
    setup.first_window = 1;
    while (setup.first_window * 2 <= std::min(setup.n_ctx, 64)) setup.first_window *= 2;
    setup.start_id = hp.decoder_start_id;
    setup.eos_id = hp.eos_id;
    const ggml_type type = s.kv_type == SORNAK_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The cache is sized for all n_utterances, including those that were not encoded, so sequence
    // numbers can follow the batch index.
    if (!kv_cache_ensure_batched(s, m, setup.n_ctx, t_max, n_utterances, type)) {
        log_message(kLogError, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> outcomes;
    int64_t decode_us = 0;
    const sornak_status st = moonshine::decode_batch(s, s.kv, setup, u, &outputs, &outcomes, &decode_us);
    if (st != SORNAK_STATUS_OK) return st;

    const auto capped = std::count(outcomes.begin(), outcomes.end(), uint8_t{kDecodeTruncated});
    // Any outcome other than finished sets the session flag, whereas the warning below counts only
    // the decodes that hit the position cap.
    s.truncated = std::any_of(outcomes.begin(), outcomes.end(), [](uint8_t o) { return o != kDecodeFinished; });
    if (capped > 0) {
        log_message(kLogWarning,
                    "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                    "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                    "See sornak_capabilities.max_audio_ms.",
                    static_cast<int>(capped), n_utterances, setup.n_ctx);
    }
    // Encode and decode times are shared out evenly over the encoded utterances: 900 us over 3 of
    // them is 300 us each. The floor of 1 keeps the divisor from being zero.
    const int64_t n_encoded = std::max<int64_t>(
        1, std::count_if(u.begin(), u.end(), [](const moonshine::BatchEntry & e) { return e.encoded; }));
    for (size_t i = 0; i < n; ++i) {
        UtteranceResult r;
        r.status = u[i].status;
        if (u[i].encoded) {
            // The outputs are indexed by place in the batch, not by place among the encoded
            // utterances.
            write_transcript(r, m, outputs[i]);
            // The decode outcome replaces the encode status, which was OK for this entry. An entry
            // without an outcome counts as finished.
            r.status = decode_outcome_status(i < outcomes.size() ? outcomes[i] : uint8_t{kDecodeFinished});
            r.encode_us = encode_us / n_encoded;
            r.decode_us = decode_us / n_encoded;
        }
        s.batch_results.push_back(std::move(r));
    }
    if (env_truthy("SORNAK_PERF_DEBUG")) {
        log_message(kLogDebug,
                    "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                    "(serial x%d)  decode=%.1fms (batched)",
                    n_utterances, t_max, setup.n_ctx, setup.n_ctx, static_cast<double>(encode_us) / 1000.0,
                    n_utterances, static_cast<double>(decode_us) / 1000.0);
    }
    return SORNAK_STATUS_OK;
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = dynamic_cast<MoonshineStreamingSession *>(base);
    const auto * model = session ? dynamic_cast<const MoonshineStreamingModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    dump_init();
    const int kind = model->backends.primary_kind;
    // The serial path is also taken when dumps are on, because run passes the dump flag to its
    // encoder and adapter passes while run_batch_shared passes false. A single utterance gains
    // nothing from a joint decode.
    if (kind == kBackendNone || kind == kBackendCpu || kind == kBackendAccel || n_utterances == 1 || dump_enabled()) {
        session->batch_results.clear();
        // The lambda holds references to this call's arguments, so it must not be kept after the
        // loop returns.
        const BatchRunJob run_job = [&](const float * samples, int count) { return run(base, samples, count, params); };
        return batch_serial_loop(base, pcm, n_samples, n_utterances, run_job);
    }
    return run_batch_shared(*session, *model, pcm, n_samples, n_utterances);
}

}  // namespace sornak::moonshine_streaming
