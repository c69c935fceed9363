/*
 * Computes the diarizer's speaker probabilities for a whole recording in one graph and dumps every
 * stage on the way. The head is appended to the encoder's own graph, which is then allocated, fed,
 * computed and read, in that order. It takes over the session's run context and scheduler, so it
 * must not run while another graph in them is still in use. The status reports failures; the
 * results leave only through the dumps.
 */
#include "arch/sortformer/offline_forward.h"

#include <algorithm>
#include <cstdlib>

#include "arch/sortformer/transformer.h"
#include "backend/graph_compute.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"

namespace sornak::sortformer {
namespace {

constexpr size_t kContextBytes = size_t{16} << 20;
constexpr size_t kSchedulerNodes = 8192;
constexpr int kAllocSite = 3;

}  // namespace

// Only the variable's presence counts, so even a value of 0 turns the pass on.
bool offline_dump_requested() { return dump_enabled() && std::getenv("SORNAK_SORTFORMER_OFFLINE_DUMP") != nullptr; }

sornak_status offline_forward_dump(SortformerSession & s, const SortformerModel & m, const std::vector<float> & mel,
                                   int32_t n_mels, int32_t n_frames) {
    const fastconformer::EncoderHparams & hp = m.encoder;
    // The old context goes first, and the pointer is overwritten just below, so even a failed init
    // leaves null and not a freed context.
    if (s.run_ctx) ggml_free(s.run_ctx);
    // Long recordings outgrow the usual 16 MiB of tensor descriptions.
    const size_t bytes = std::max(
        kContextBytes, fastconformer::encoder_context_bytes(m.encoder_weights, hp, n_frames, 1) + kContextBytes);
    // The final true means no tensor data is allocated here: the context holds descriptions only,
    // and the scheduler provides the memory later.
    s.run_ctx = ggml_init({bytes, nullptr, true});
    if (!s.run_ctx) return SORNAK_STATUS_OUT_OF_MEMORY;

    fastconformer::EncoderGraph g = fastconformer::build_encoder_graph(s.run_ctx, m.encoder_weights, hp, n_frames, 0,
                                                                       m.backend_name.c_str(), nullptr, 1, 0);
    if (!g.graph || !g.output) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    const int32_t t = static_cast<int32_t>(g.output->ne[1]);
    SpeakerProbTaps taps;
    ggml_tensor * probs =
        speaker_probs(s.run_ctx, m.head, m.hparams, ggml_reshape_2d(s.run_ctx, g.output, hp.d_model, t), &taps);
    if (!probs) return SORNAK_STATUS_GGUF_LOAD_ERROR;
    // Without the output flag the allocator may hand an intermediate result's memory to a later
    // node, and the dumps would show overwritten values.
    for (ggml_tensor * x : {g.output, taps.projection, taps.transformer, probs}) ggml_set_output(x);
    // Adds the head's nodes to the graph that already holds the encoder, so a single computation
    // covers both.
    ggml_build_forward_expand(g.graph, probs);

    // Taken after the head was added, so the scheduler has room for the complete graph when a long
    // recording needs more than the default.
    const size_t nodes = std::max(kSchedulerNodes, static_cast<size_t>(ggml_graph_size(g.graph)));
    if (const sornak_status st = s.ensure_run_scheduler(m.backends.backends, nodes, "sortformer");
        st != SORNAK_STATUS_OK)
        return st;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_graph_reported(s.run_sched, g.graph, "sortformer", kAllocSite, t))
        return SORNAK_STATUS_OUT_OF_MEMORY;

    // The input has no memory until the allocation above succeeds. `mel` must hold at least n_mels
    // × n_frames values.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, static_cast<size_t>(n_mels) * n_frames * sizeof(float));
    dump_tensor("enc.mel.in", g.mel_in, "frontend");
    std::vector<float> table, inv_freq, mask;
    // Both of the following inputs exist only in some encoder configurations, so a null pointer
    // means there is nothing to fill.
    if (g.pos_emb_in) {
        fastconformer::fill_encoder_pos_table(g, hp, table, inv_freq);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    if (g.chunk_mask_in) {
        fastconformer::fill_encoder_chunk_mask(g, hp, t, mask);
        ggml_backend_tensor_set(g.chunk_mask_in, mask.data(), 0, ggml_nbytes(g.chunk_mask_in));
    }
    if (compute_graph(s.run_sched, g.graph, s.run_threads()) != GGML_STATUS_SUCCESS) {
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
