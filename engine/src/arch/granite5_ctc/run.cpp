// The run hooks: one utterance (features, the encoder, greedy CTC) and a batch (features in
// parallel, one encoder pass over the zero-padded batch, each utterance's own frames decoded),
// which goes utterance by utterance when some utterance has no features or the batched encoder
// fails.
#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/granite5_ctc/ctc.h"
#include "arch/granite5_ctc/encoder_graph.h"
#include "arch/granite5_ctc/features.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "decode/batch_loops.h"

namespace sornak::granite5_ctc {
namespace {

struct Bound {
    Granite5CtcSession * session = nullptr;
    const Granite5CtcModel * model = nullptr;
};

Bound bind(sornak_session * base) {
    Bound b;
    b.session = dynamic_cast<Granite5CtcSession *>(base);
    if (!b.session) return b;
    b.model = dynamic_cast<const Granite5CtcModel *>(b.session->model);
    if (b.model && (b.model->backends.backends.empty() || !b.model->frontend)) b.model = nullptr;
    return b;
}

void copy_logits(Granite5CtcSession & s, const EncoderGraph & g) {
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
}

// Every utterance's stacked rows, made in parallel.
struct BatchFeatures {
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> frames;
    int64_t frontend_us = 0;
};

sornak_status run_batched(Granite5CtcSession & s, const Granite5CtcModel & m, const int * n_samples,
                          const BatchFeatures & f, bool * encoded) {
    const Granite5CtcHparams & hp = m.hparams;
    const int batch = static_cast<int>(f.frames.size());
    const int32_t t_max = *std::max_element(f.frames.begin(), f.frames.end());
    std::vector<int> values(f.frames.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = f.frames[i] * hp.input_dim;
    pack_feature_batch(&s.features, f.rows, values, 1, t_max * hp.input_dim);

    EncoderGraph g;
    *encoded = encode(s, m, t_max, f.frames, &g) == SORNAK_STATUS_OK;
    if (!*encoded) return SORNAK_STATUS_OK;
    copy_logits(s, g);
    const int classes = hp.output_dim;
    const BatchDecodeJob decode_job = [&](int i, const float * slice) {
        const int frames = static_cast<int>(std::min<int64_t>(g.t_enc, g.out_lengths[static_cast<size_t>(i)]));
        decode_logits(s, m, slice, frames, classes, duration_ms(hp, n_samples[i]), i);
        return SORNAK_STATUS_OK;
    };
    const size_t stride = static_cast<size_t>(g.t_enc) * static_cast<size_t>(classes);
    return batch_encoded_loop(&s, batch, s.logits.data(), stride, s.encode_us, f.frontend_us, decode_job);
}

}  // namespace

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    if (!base || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const Bound b = bind(base);
    if (!b.session || !b.model) return SORNAK_STATUS_INVALID_ARGUMENT;
    Granite5CtcSession & s = *b.session;
    const Granite5CtcModel & m = *b.model;
    const Granite5CtcHparams & hp = m.hparams;

    // The single abort check of a one-pass run.
    if (s.abort_requested()) return SORNAK_STATUS_ABORTED;
    dump_init();

    // Features.
    const int64_t t0 = now_us();
    int32_t rows = 0;
    const sornak_status fst = compute_features(*m.frontend, hp, pcm, n_samples, s.run_threads(), &s.features, &rows);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError,
                    "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
                    "encoder frame.",
                    n_samples, static_cast<double>(n_samples) / std::max(hp.sample_rate, 1));
        return fst;
    }
    s.frontend_us = now_us() - t0;

    // The encoder, then greedy CTC over its logits.
    EncoderGraph g;
    if (const sornak_status st = encode(s, m, rows, {}, &g); st != SORNAK_STATUS_OK) return st;
    copy_logits(s, g);
    decode_logits(s, m, s.logits.data(), static_cast<int>(g.t_enc), hp.output_dim, duration_ms(hp, n_samples), -1);
    return SORNAK_STATUS_OK;
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const Bound b = bind(base);
    if (!b.session || !b.model) return SORNAK_STATUS_INVALID_ARGUMENT;
    Granite5CtcSession & s = *b.session;
    const Granite5CtcModel & m = *b.model;
    dump_init();

    // Features in parallel, the session's threads shared out among the workers.
    const int threads = s.run_threads();
    const int workers = std::max(1, std::min(threads, n_utterances));
    const int frontend_threads = std::max(1, threads / workers);
    BatchFeatures f;
    f.rows.resize(static_cast<size_t>(n_utterances));
    f.frames.assign(static_cast<size_t>(n_utterances), 0);
    const int64_t t0 = now_us();
    const auto features_job = [&](int i) {
        if (!pcm[i] || n_samples[i] <= 0) return false;
        const size_t at = static_cast<size_t>(i);
        int32_t rows = 0;
        if (compute_features(*m.frontend, m.hparams, pcm[i], n_samples[i], frontend_threads, &f.rows[at], &rows) !=
                SORNAK_STATUS_OK ||
            rows < 1)
            return false;
        f.frames[at] = rows;
        return true;
    };
    const bool all_features = parallel_for(n_utterances, workers, features_job);
    f.frontend_us = now_us() - t0;

    // A failed batched encoder leaves the results so far alone and goes one by one.
    if (all_features) {
        bool encoded = false;
        const sornak_status st = run_batched(s, m, n_samples, f, &encoded);
        if (encoded) return st;
    }
    // Missing features or a failed batched encoder: one by one, through the single run.
    return batch_serial_run(&s, pcm, n_samples, n_utterances, params, run);
}

}  // namespace sornak::granite5_ctc
