// The offline run: the samples padded to whole frames, encoded (in windows when long), adapted,
// their cross keys and values computed, then greedy decoding into the session result; and the
// batch of such runs.
#include <algorithm>
#include <vector>

#include "arch/moonshine_streaming/encoder_graph.h"
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/passes.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"

namespace sornak::moonshine_streaming {

std::vector<float> padded_samples(const HParams & hp, const float * pcm, int n_samples) {
    const int64_t frames = (int64_t{n_samples} + hp.frame_len - 1) / hp.frame_len;
    std::vector<float> out(static_cast<size_t>(frames * hp.frame_len), 0.0f);
    std::copy_n(pcm, n_samples, out.begin());
    return out;
}

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * session = dynamic_cast<MoonshineStreamingSession *>(base);
    if (!session || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MoonshineStreamingModel *>(session->model);
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    MoonshineStreamingSession & s = *session;
    const MoonshineStreamingModel & m = *model;
    const HParams & hp = m.hparams;
    s.clear_result();
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();
    s.frontend_us = s.encode_us = s.decode_us = 0;

    const std::vector<float> samples = padded_samples(hp, pcm, n_samples);
    const int frames = encoder_frames(hp, static_cast<int64_t>(samples.size()));
    if (frames > hp.max_position) {
        log_message(kLogError,
                    "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit "
                    "(%.1f s). Shorten the audio or stream it. See sornak_capabilities.max_audio_ms.",
                    frames, hp.max_position, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
        return SORNAK_STATUS_INPUT_TOO_LONG;
    }
    std::vector<float> rows, adapted;
    int T = 0;
    sornak_status st = encode_windowed(s, m, samples.data(), static_cast<int>(samples.size()), true, &rows, &T);
    if (st == SORNAK_STATUS_OK) st = run_adapter(s, m, rows, T, 0, true, &adapted);
    if (st == SORNAK_STATUS_OK) st = fill_cross_kv(s, m, adapted, T);
    if (st == SORNAK_STATUS_OK) st = decode_greedy(s, m, T, true, false);
    if (st != SORNAK_STATUS_OK) return st;
    if (s.repetition) return SORNAK_STATUS_OUTPUT_REPETITION;
    return s.truncated ? SORNAK_STATUS_OUTPUT_TRUNCATED : SORNAK_STATUS_OK;
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = dynamic_cast<MoonshineStreamingSession *>(base);
    const auto * model = session ? dynamic_cast<const MoonshineStreamingModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty()) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Each utterance through the single run; the shared batched decode of GPU back ends is not
    // built yet.
    session->batch_results.clear();
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(base, samples, count, params); };
    return batch_serial_loop(base, pcm, n_samples, n_utterances, run_job);
}

}  // namespace sornak::moonshine_streaming
