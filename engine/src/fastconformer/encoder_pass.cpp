/*
 * Runs a built encoder graph around its compute: a length check beforehand, the upload of features
 * and positions with the timed compute, and the copy of the result to the host. The graph must
 * already be allocated on the scheduler, and the output is worth reading only after a successful
 * compute.
 */
#include "fastconformer/encoder_pass.h"

#include "backend/graph_compute.h"
#include "core/clock.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/conformer.h"

namespace sornak {

sornak_status check_encoder_length(int n_frames, int factor, int max_frames, uint64_t max_audio_ms,
                                   const char * subject) {
    const int t = encoder_frames(n_frames, factor);
    // A limit below 1 means no limit; a length equal to the limit still passes.
    if (max_frames < 1 || t <= max_frames) return SORNAK_STATUS_OK;
    log_message(kLogError,
                "%s too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "sornak_capabilities.max_audio_ms.",
                subject, t, max_frames, static_cast<double>(max_audio_ms) / 1000.0);
    return SORNAK_STATUS_INPUT_TOO_LONG;
}

ggml_status compute_encoder(ggml_backend_sched_t sched, int n_threads, const EncoderPassGraph & g, const float * mel,
                            bool dump_mel, const PosTableFill & pos_table, int64_t * encode_us) {
    // The size comes from the tensor, so mel must hold at least that many bytes.
    ggml_backend_tensor_set(g.mel_in, mel, 0, ggml_nbytes(g.mel_in));
    if (dump_mel) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    if (g.pos_emb_in) {
        // Recovers the frame count from a table of 2T - 1 rows: 501 rows give 251.
        const std::vector<float> & table = pos_table(static_cast<int>((g.pos_emb_in->ne[1] + 1) / 2));
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
        dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    // Timing starts after the uploads; on failure encode_us keeps its old value.
    const int64_t t0 = now_us();
    const ggml_status st = compute_graph(sched, g.graph, n_threads);
    if (st == GGML_STATUS_SUCCESS) *encode_us = now_us() - t0;
    return st;
}

sornak_status encoder_output_to_host(const ggml_tensor * output, const char * who, std::vector<float> & host,
                                     int * width, int * t_enc) {
    *width = static_cast<int>(output->ne[0]);
    *t_enc = static_cast<int>(output->ne[1]);
    // Checked before host is resized, though width and t_enc are already written.
    if (*width < 1 || *t_enc < 1) {
        log_message(kLogError, "%s: encoder output has degenerate shape [%d, %d]", who, *width, *t_enc);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    host.resize(static_cast<size_t>(*width) * static_cast<size_t>(*t_enc));
    // Copies width * t_enc floats from offset 0, so of a batch only the first utterance.
    ggml_backend_tensor_get(output, host.data(), 0, host.size() * sizeof(float));
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
