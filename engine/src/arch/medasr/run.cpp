// The single-utterance run: features, one encoder pass, greedy CTC on the host.
#include <ggml-backend.h>

#include <vector>

#include "arch/medasr/ctc.h"
#include "arch/medasr/encoder_pass.h"
#include "arch/medasr/model.h"
#include "backend/graph_compute.h"
#include "backend/threads.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::medasr {
namespace {

constexpr int kAllocSite = 477;

}  // namespace

sornak_status run(sornak_session * base, const float * pcm, int n_samples, const sornak_run_params *) {
    auto * session = dynamic_cast<MedAsrSession *>(base);
    if (!session || !pcm || n_samples <= 0) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const MedAsrModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    MedAsrSession & s = *session;
    const MedAsrModel & m = *model;
    const MedAsrHparams & hp = m.hparams;

    // The single abort check of a one-pass run.
    if (s.abort_callback && s.abort_requested()) return SORNAK_STATUS_ABORTED;

    // Features.
    dump_init();
    int64_t t0 = now_us();
    std::vector<float> bands;
    int n_mels = 0, frames = 0;
    const int fst = m.frontend->compute(pcm, static_cast<size_t>(n_samples), bands, n_mels, frames, s.run_threads(), 0);
    if (fst != SORNAK_STATUS_OK) {
        log_message(kLogError, "medasr run: mel front end failed on %d samples (%s)", n_samples,
                    sornak_status_string(static_cast<sornak_status>(fst)));
        return static_cast<sornak_status>(fst);
    }
    to_frame_major(bands, n_mels, frames, &s.features);
    s.frontend_us = now_us() - t0;
    if (frames < 1) return SORNAK_STATUS_GGUF_LOAD_ERROR;

    // Audio the subsampling cannot turn into one frame would reach an empty convolution.
    const int32_t t_enc = encoder_frame_count(hp, frames);
    if (t_enc < 1) {
        log_message(kLogError, "medasr run: %d samples give %d mel frames, too few for one encoder frame", n_samples,
                    frames);
        return SORNAK_STATUS_INPUT_TOO_SHORT;
    }
    warn_beyond_rope_range(hp, t_enc, -1);

    // The per-run graph, allocated on the session's scheduler.
    EncoderGraph g;
    if (const sornak_status st = prepare_encoder_pass(s, m, frames, 1, false, kAllocSite, &g); st != SORNAK_STATUS_OK)
        return st;

    // Inputs: features, positions and each layer's folded batch norm.
    upload_encoder_inputs(s, m, g);
    dump_tensor("mel.in", g.mel_in, "encoder.mel");

    // Threads as the batched run sets them, not whatever another session left.
    t0 = now_us();
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "medasr: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    s.encode_us = now_us() - t0;

    // While dumping: the encoder's taps and its normed output, which the CTC head reads.
    if (dump_enabled()) {
        dump_encoder_taps(g);
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm_out)));
        ggml_backend_tensor_get(g.out_norm_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        const int64_t shape[2] = {g.t_enc, hp.hidden};
        dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape, 2,
                      "decoder.enc_out");
    }

    // The CTC logits, which must hold a score per vocabulary entry for at least one frame.
    s.last_logits = g.logits_raw;
    if (!s.last_logits) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const int classes = static_cast<int>(s.last_logits->ne[0]), t_out = static_cast<int>(s.last_logits->ne[1]);
    if (classes != hp.vocab_size || t_out < 1) {
        log_message(kLogError, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", classes, t_out);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }

    // Greedy CTC on the host, and the result.
    t0 = now_us();
    s.logits.resize(static_cast<size_t>(classes) * static_cast<size_t>(t_out));
    ggml_backend_tensor_get(s.last_logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
    std::vector<int32_t> ids, token_frames;
    ctc_greedy(s.logits.data(), classes, t_out, hp.blank_id, &ids, &token_frames);
    s.decode_us = now_us() - t0;
    set_result(s, m.vocab, ids, token_frames);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::medasr
