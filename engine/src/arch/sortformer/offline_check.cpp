/*
 * Runs the diarizer once over all the frames held in the session and dumps each stage. It builds
 * the encoder graph, puts the speaker head on its output, lets the scheduler allocate the whole,
 * uploads the inputs, computes and then dumps. Inputs can be written only after allocation, and
 * results read only after the computation. The session's context and scheduler are reused, so
 * nothing from an earlier run's graph may still be needed.
 */
#include "arch/sortformer/offline_check.h"

#include <ggml-backend.h>

#include <vector>

#include "arch/parakeet/attention_inputs.h"
#include "arch/parakeet/encoder_graph.h"
#include "arch/sortformer/transformer.h"
#include "backend/teardown.h"
#include "backend/threads.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"

namespace sornak::sortformer {
namespace {

// Room for tensor descriptions and graph records; the tensor data is allocated separately by the
// scheduler.
constexpr size_t kContextBytes = size_t{16} << 20;
constexpr size_t kSchedulerNodes = 8192;
constexpr int kOfflineSite = 3;

}  // namespace

sornak_status offline_check_forward(SortformerSession & s, const SortformerModel & m, int n_frames) {
    if (!s.reset_run_context(kContextBytes)) return SORNAK_STATUS_OUT_OF_MEMORY;
    const parakeet::EncoderHparams & hp = m.encoder;
    const parakeet::EncoderGraph g = parakeet::build_encoder_graph(s.run_ctx, m.encoder_weights, hp, n_frames, 0,
                                                                   m.backend_name.c_str(), nullptr, 1, 0);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Drops the encoder output's trailing dimensions so the head gets one row of features per
    // frame.
    ggml_tensor * frames = ggml_reshape_2d(s.run_ctx, g.output, g.output->ne[0], g.output->ne[1]);
    HeadTaps taps;
    ggml_tensor * probs = speaker_probs(s.run_ctx, m.head, m.hparams, frames, &taps);
    if (!probs) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Marking has to precede allocation, otherwise the allocator may reuse the memory of these
    // intermediate tensors before they are dumped.
    for (ggml_tensor * t : {taps.projection, taps.transformer, probs}) dump_mark_output(t);
    ggml_set_output(g.output);
    // Built back from the probabilities, this graph takes in the encoder through the reshape
    // above.
    ggml_cgraph * graph = new_graph_for(s.run_ctx, {probs});
    if (!graph) return SORNAK_STATUS_GGUF_LOAD_ERROR;

    if (const sornak_status st = s.ensure_run_scheduler(m.backend_set.backends, kSchedulerNodes, "sortformer");
        st != SORNAK_STATUS_OK)
        return st;
    // Clears the scheduler's earlier assignments before a new graph is allocated.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, graph, "sortformer", kOfflineSite, n_frames))
        return SORNAK_STATUS_OUT_OF_MEMORY;
    // Copies as many bytes as the input tensor holds, so the session's features must cover n_mels
    // × n_frames floats.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    dump_tensor("enc.mel.in", g.mel_in, "frontend");
    std::vector<float> table, inv_freq;
    if (g.pos_emb_in) {
        const auto rows = static_cast<int>(g.pos_emb_in->ne[1]);
        // The last argument is the middle row: 199 rows give 99, leaving 99 relative offsets on
        // either side of zero.
        parakeet::fill_pos_table(table, inv_freq, hp.d_model, rows, (rows - 1) / 2);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    std::vector<float> mask;
    if (g.chunk_mask_in) {
        parakeet::fill_encoder_chunk_mask(g, hp, static_cast<int>(g.output->ne[1]), mask);
        ggml_backend_tensor_set(g.chunk_mask_in, mask.data(), 0, ggml_nbytes(g.chunk_mask_in));
    }
    set_backend_threads(s.run_sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.run_sched, graph) != GGML_STATUS_SUCCESS) {
        log_message(kLogError, "sortformer offline forward: graph_compute failed");
        return SORNAK_STATUS_BACKEND_ERROR;
    }
    dump_tensor("enc.fastconformer.out", g.output, "encoder");
    dump_tensor("enc.encoder_proj.out", taps.projection, "encoder");
    dump_tensor("enc.transformer.out", taps.transformer, "encoder");
    dump_tensor("diar.preds_offline", probs, "encoder");
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sortformer
