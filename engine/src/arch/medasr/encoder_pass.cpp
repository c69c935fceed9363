/*
 * Takes an encoder run up to the point of computing, and dumps its taps afterwards.
 * prepare_encoder_pass must succeed first, since it creates the graph and gives its tensors
 * memory; upload_encoder_inputs then fills them from the session's features and the model's folded
 * batch norm. The graph's tensors live in the session's run context, so an EncoderGraph is of no
 * use once that context is reset for the next run.
 */
#include "arch/medasr/encoder_pass.h"

#include <ggml-backend.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "backend/teardown.h"
#include "core/log.h"
#include "debug/dump.h"

namespace sornak::medasr {
namespace {

// A null tensor or an empty source is skipped. The byte count comes from the source, so it must
// fit the tensor.
void upload(ggml_tensor * t, const void * data, size_t bytes) {
    if (t && bytes) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

void to_frame_major(const std::vector<float> & bands, int n_mels, int frames, std::vector<float> * out) {
    const size_t m_count = static_cast<size_t>(n_mels), t_count = static_cast<size_t>(frames);
    // The stored row length comes from the buffer size and may exceed `frames`; the surplus at
    // each row's end is left out. Two bands of three values, a0 a1 a2 b0 b1 b2, with two frames
    // become a0 b0 a1 b1.
    const size_t row = m_count ? bands.size() / m_count : 0;
    out->resize(m_count * t_count);
    for (size_t m = 0; m < m_count; ++m)
        for (size_t t = 0; t < t_count; ++t) (*out)[t * m_count + m] = bands[m * row + t];
}

void warn_beyond_rope_range(const MedAsrHparams & hp, int32_t t_enc, int utterance) {
    if (t_enc <= hp.max_pos_emb) return;
    const double seconds = static_cast<double>(t_enc) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
    if (utterance < 0)
        log_message(kLogWarning,
                    "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                    "trained on; transcription may be degraded past this point. See sornak_capabilities.max_audio_ms.",
                    seconds, t_enc, hp.max_pos_emb);
    else
        log_message(kLogWarning,
                    "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range "
                    "this model was trained on; transcription may be degraded past this point. See "
                    "sornak_capabilities.max_audio_ms.",
                    utterance, seconds, t_enc, hp.max_pos_emb);
}

sornak_status prepare_encoder_pass(MedAsrSession & s, const MedAsrModel & m, int32_t t, int32_t batch,
                                   bool lengths_differ, int site, EncoderGraph * g) {
    // Cleared before any step can fail, so an early return leaves no logits of the previous run
    // behind.
    s.last_logits = nullptr;
    if (!s.reset_run_context(encoder_context_bytes(m.hparams))) {
        log_message(kLogError,
                    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter "
                    "segments (see sornak_capabilities.max_audio_ms).");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    *g = build_encoder_graph(s.run_ctx, m.weights, m.hparams, t, m.backend_name.c_str(), batch, lengths_differ);
    // Covers both ways the build fails: refused arguments leave all three null, a context without
    // room only the graph.
    if (!g->mel_in || !g->output || !g->graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const size_t nodes = std::max(kEncoderGraphNodes, static_cast<size_t>(ggml_graph_size(g->graph)));
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, nodes, "medasr run");
        st != SORNAK_STATUS_OK)
        return st;
    // The scheduler is kept by the session, so its assignments from an earlier graph have to be
    // dropped before a new one is allocated.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g->graph, "medasr", site, -1)) {
        log_message(kLogError,
                    "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter "
                    "segments (see sornak_capabilities.max_audio_ms).");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

void upload_encoder_inputs(const MedAsrSession & s, const MedAsrModel & m, const EncoderGraph & g) {
    // The features must already be frame-major and padded to the graph's T for all B utterances.
    upload(g.mel_in, s.features.data(), s.features.size() * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    std::iota(positions.begin(), positions.end(), 0);
    upload(g.positions, positions.data(), positions.size() * sizeof(int32_t));
    const MedAsrWeights & w = m.weights;
    // The shift lists are indexed under the bounds of the scale lists, so each pair must have
    // equal length.
    for (size_t l = 0; l < g.bn_scale.size() && l < w.fused_scale.size(); ++l) {
        upload(g.bn_scale[l], w.fused_scale[l].data(), w.fused_scale[l].size() * sizeof(float));
        upload(g.bn_shift[l], w.fused_shift[l].data(), w.fused_shift[l].size() * sizeof(float));
    }
}

void dump_encoder_taps(const EncoderGraph & g) {
    if (!dump_enabled()) return;
    dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
    for (ggml_tensor * t : {g.post_ff1, g.post_attn, g.post_conv, g.post_ff2})
        if (t) dump_tensor(ggml_get_name(t), t, "encoder.block.0");
    for (ggml_tensor * t : g.block_out) dump_tensor(ggml_get_name(t), t, "encoder.block");
    dump_tensor("enc.out_norm.out", g.out_norm_out, "encoder.out_norm");
    dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

}  // namespace sornak::medasr
