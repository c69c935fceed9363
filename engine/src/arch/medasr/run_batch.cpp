// The batched run: features of every utterance in parallel, one encoder pass over the zero-padded
// batch, then each utterance's own frames of the logits through the greedy decoding. A batch in
// which some utterance yields no encoder frame goes utterance by utterance instead.
#include <ggml-backend.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/medasr/ctc.h"
#include "arch/medasr/encoder_pass.h"
#include "arch/medasr/model.h"
#include "backend/graph_compute.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "decode/batch_inputs.h"
#include "decode/batch_loops.h"

namespace sornak::medasr {
namespace {

constexpr int kAllocSite = 747;

// Each utterance's frame-major features and mel frame count.
struct BatchFeatures {
    std::vector<std::vector<float>> rows;
    std::vector<int> frames;
    int64_t frontend_us = 0;
};

sornak_status run_batch_encode(MedAsrSession & s, const MedAsrModel & m, const BatchFeatures & f) {
    const MedAsrHparams & hp = m.hparams;
    const int batch = static_cast<int>(f.frames.size());

    // One slot of T_max frames per utterance, its frames first.
    const int t_max = *std::max_element(f.frames.begin(), f.frames.end());
    const bool unequal = std::any_of(f.frames.begin(), f.frames.end(), [&](int t) { return t < t_max; });
    std::vector<int> values(f.frames.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = f.frames[i] * hp.n_mels;
    pack_feature_batch(&s.features, f.rows, values, 1, t_max * hp.n_mels);

    // The per-run graph over the padded batch, and its inputs.
    EncoderGraph g;
    if (const sornak_status st = prepare_encoder_pass(s, m, t_max, batch, unequal, kAllocSite, &g);
        st != SORNAK_STATUS_OK)
        return st;
    upload_encoder_inputs(s, m, g);

    // Every utterance keeps its own encoder frames; the padding behind them is masked out.
    std::vector<int> t_enc(f.frames.size());
    for (size_t i = 0; i < t_enc.size(); ++i) {
        t_enc[i] = encoder_frame_count(hp, f.frames[i]);
        warn_beyond_rope_range(hp, t_enc[i], static_cast<int>(i));
    }
    if (unequal) {
        upload_key_mask(g.attn_pad_mask, t_enc, g.t_enc, batch);
        upload_valid_mask(g.conv_pad_mask, t_enc, g.t_enc, batch);
    }

    const int64_t t0 = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "medasr run_batch: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = now_us() - t0;

    // While dumping, each utterance's own frames of the normed encoder output.
    if (dump_enabled()) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm_out)));
        ggml_backend_tensor_get(g.out_norm_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        const size_t stride = static_cast<size_t>(g.t_enc) * static_cast<size_t>(hp.hidden);
        for (int i = 0; i < batch; ++i) {
            const int64_t shape[2] = {t_enc[static_cast<size_t>(i)], hp.hidden};
            dump_host_f32(("dec.enc_out.b" + std::to_string(i)).c_str(), s.enc_out.data() + stride * i,
                          shape[0] * shape[1], shape, 2, "decoder.enc_out");
        }
    }

    // The raw logits, which must hold a score per vocabulary entry for at least one frame.
    const ggml_tensor * raw = g.logits_raw;
    if (!raw || raw->ne[0] != hp.vocab_size || raw->ne[1] < 1) return SORNAK_STATUS_GGUF_LOAD_ERROR;

    // Each utterance decodes only its own frames.
    const int classes = static_cast<int>(raw->ne[0]);
    s.logits.resize(static_cast<size_t>(ggml_nelements(raw)));
    ggml_backend_tensor_get(raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
    const BatchDecodeJob decode_job = [&](int i, const float * slice) {
        const int64_t d0 = now_us();
        std::vector<int32_t> ids, frames;
        ctc_greedy(slice, classes, t_enc[static_cast<size_t>(i)], hp.blank_id, &ids, &frames);
        s.decode_us = now_us() - d0;
        set_result(s, m.vocab, ids, frames);
        return SORNAK_STATUS_OK;
    };
    const size_t stride = static_cast<size_t>(g.t_enc) * static_cast<size_t>(classes);
    return batch_encoded_loop(&s, batch, s.logits.data(), stride, encode_us, f.frontend_us, decode_job);
}

}  // namespace

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    auto * session = dynamic_cast<MedAsrSession *>(base);
    if (!session || !pcm || !n_samples || n_utterances <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MedAsrModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    MedAsrSession & s = *session;
    const MedAsrModel & m = *model;
    dump_init();

    // Features on up to the session's thread count of workers, one front-end thread each.
    const size_t count = static_cast<size_t>(n_utterances);
    BatchFeatures f;
    f.rows.resize(count);
    f.frames.assign(count, 0);
    const int64_t t0 = now_us();
    const auto features_job = [&](int i) {
        if (!pcm[i] || n_samples[i] <= 0) return false;
        const size_t at = static_cast<size_t>(i);
        std::vector<float> bands;
        int n_mels = 0, frames = 0;
        if (m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), bands, n_mels, frames, 1, 0) != 0 ||
            frames <= 0)
            return false;
        to_frame_major(bands, n_mels, frames, &f.rows[at]);
        f.frames[at] = frames;
        // An utterance without an encoder frame gets the single run's refusal.
        return encoder_frame_count(m.hparams, frames) >= 1;
    };
    const bool all_ok = parallel_for(n_utterances, s.run_threads(), features_job);
    f.frontend_us = now_us() - t0;
    if (all_ok) return run_batch_encode(s, m, f);

    // Otherwise one by one, through the single run.
    const BatchRunJob job = [&](const float * samples, int n) { return run(&s, samples, n, params); };
    return batch_serial_loop(&s, pcm, n_samples, n_utterances, job);
}

}  // namespace sornak::medasr
