/*
 * Builds the compute graphs of the model: the encoder with its projection to the decoder width,
 * the cross-attention cache fill, and the decoder as a span or as a single step, the last two
 * parts also in batched form. The functions only describe the computation in the caller's ggml
 * context; allocating, filling inputs and running are left to the caller. The encoder's projected
 * output is what the cross-attention cache is made from, and the decoder graphs then read that
 * cache. All decoder graphs share one description of the weights, so they cannot disagree about
 * the layout.
 */
#include "arch/cohere/graphs.h"

#include "core/log.h"
#include "debug/dump.h"
#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_graph.h"
#include "graph/encdec_decoder.h"
#include "graph/encdec_span_graph.h"
#include "graph/helpers.h"

namespace sornak::cohere {
namespace {

constexpr int kEncoderNodes = 16384;
constexpr int kDecoderNodes = 8192;

// The head is the token embedding itself, with a bias of its own.
EncDecDecoder decoder_of(const CohereWeights & w, const CohereHParams & hp) {
    // The result only points to the weights, including the vector of layers, so w must outlive its
    // use. That holds for the callers here, which pass it as a temporary to a builder.
    EncDecDecoder dec;
    dec.token_emb = w.token_embd;
    dec.pos_table = w.pos_enc;
    dec.embed_norm_w = w.embed_norm_w;
    dec.embed_norm_b = w.embed_norm_b;
    dec.layers = &w.dec_blocks;
    dec.norm_w = w.final_norm_w;
    dec.norm_b = w.final_norm_b;
    dec.head_w = w.token_embd;
    dec.head_b = w.head_b;
    dec.d = hp.dec_hidden;
    dec.n_heads = hp.dec_n_heads;
    dec.relu = hp.dec_activation == "relu";
    return dec;
}

// Names a block output by its index and marks it for dumping; it returns the same tensor, so
// tapping adds no operation to the graph.
ggml_tensor * tap(ggml_tensor * t, int index) {
    ggml_format_name(t, "enc.block.%d.out", index);
    dump_mark_output(t);
    return t;
}

}  // namespace

// Only an explicit F16 or F32 setting gets its own precision code; every other value shares the
// default one.
int attention_precision(int32_t kv_type) {
    switch (kv_type) {
        case SORNAK_KV_F16:
            return 1;
        case SORNAK_KV_F32:
            return 0;
        default:
            return 43;
    }
}

CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int n_frames, int precision, bool flash, const char * backend_name) {
    // Every early return below hands back this struct with a null output, so callers must test it
    // before using the tensors.
    CohereEncoderGraph out;
    if (!ctx || n_frames <= 0) {
        log_message(kLogError, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return out;
    }
    if (hp.enc_subsampling_factor != kSubsampling || hp.num_mels != kMelBins) {
        log_message(kLogError,
                    "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                    hp.enc_subsampling_factor, hp.num_mels);
        return out;
    }
    // The flags argument is negative logic: 0 leaves flash attention on, and kEncoderNoFlash turns
    // it off.
    fastconformer::EncoderGraph g =
        fastconformer::build_encoder_graph(ctx, w.encoder, encoder_hparams(hp), n_frames, precision, backend_name,
                                           nullptr, 1, flash ? 0 : fastconformer::kEncoderNoFlash);
    if (!g.graph || !g.output) return out;
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = g.pre_encode_out;
    const int n_blocks = static_cast<int>(g.block_outputs.size());
    if (n_blocks > 0) out.block0_out = tap(g.block_outputs.front(), 0);
    // Picks the block that ends the first half, counted from 0: 48 layers give 23 and 4 layers
    // give 1. With 2 or 3 layers the result is 0, which is already block0_out, so no middle tap is
    // made.
    if (const int mid = hp.enc_n_layers / 2 - 1; mid >= 1 && mid < n_blocks) {
        out.mid_index = mid;
        out.mid_out = tap(g.block_outputs[static_cast<size_t>(mid)], mid);
    }
    // With a single block the first is also the last, and a second tap would only rename the same
    // tensor.
    if (n_blocks >= 2) {
        out.last_index = n_blocks - 1;
        out.last_out = tap(g.block_outputs.back(), n_blocks - 1);
    }
    out.final = name_tensor(g.output, "enc.final");
    ggml_tensor * y = name_tensor(linear(ctx, w.enc_dec_proj_w, w.enc_dec_proj_b, g.output), "enc_dec_proj.out");
    // Marking it as an output keeps the allocator from reusing its memory before the caller has
    // read it.
    ggml_set_output(y);
    // The graph is made anew because the one from the encoder builder ends before the projection.
    // Expanding from y pulls in the whole encoder through its inputs.
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "cohere encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, y);
    out.output = y;
    return out;
}

void fill_pos_table(const CohereHParams & hp, int t, std::vector<float> & table, std::vector<float> & inv_freq) {
    // For t frames the relative distances run from t - 1 down to -(t - 1), hence 2t - 1 rows: t =
    // 4 gives 7 rows starting at distance 3.
    fastconformer::fill_pos_table(table, inv_freq, hp.enc_d_model, 2 * t - 1, t - 1);
}

CohereCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                        const CohereKvCache & cache, int T_enc) {
    return encdec_cross_kv_graph(ctx, decoder_of(w, hp), cache, T_enc, "cohere");
}

CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          const CohereKvCache & cache, int n, int n_past, int T_enc, bool last_row_only,
                                          bool flash) {
    CohereDecoderGraph out;
    EncDecSpanOptions options;
    options.last_row_only = last_row_only;
    options.log_softmax = hp.head_log_softmax;
    options.flash = flash;
    options.graph_nodes = kDecoderNodes;
    options.owner = "cohere";
    // Called by the span builder for each layer while it builds. It captures out by reference, so
    // the block outputs are collected before the builder has returned.
    const EncDecLayerTap name_blocks = [&](int l, ggml_tensor * x, const EncDecLayerBranches &) {
        ggml_format_name(x, "dec.block.%d.out", l);
        out.block_out.push_back(x);
    };
    // Assigns the shared base part only; replacing the whole struct would discard the block
    // outputs collected by the callback.
    static_cast<EncDecSpanGraph &>(out) =
        encdec_span_graph(ctx, decoder_of(w, hp), cache, n, n_past, T_enc, options, name_blocks);
    if (!out.graph) return out;
    // Dump marks have to be set before the graph is allocated, because marking a tensor affects
    // how its memory may be reused.
    for (ggml_tensor * t : {out.token_emb, out.pos_emb, out.embed_norm, out.out_before_head, out.logits_raw})
        dump_mark_output(t);
    for (ggml_tensor * t : out.block_out) dump_mark_output(t);
    return out;
}

CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 const CohereKvCache & cache, int window, int T_enc, bool flash) {
    // The window fixes the graph's size up front, so one step graph can serve successive tokens
    // instead of being rebuilt as the cache fills.
    return encdec_step_graph(ctx, decoder_of(w, hp), cache, window, T_enc, flash, "cohere");
}

CohereCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const CohereKvCache & cache, int T_max, int n) {
    // T_max is the longest encoder length among the n utterances; the step graph for the same
    // cache takes the same T_max and n.
    return encdec_cross_kv_graph_batched(ctx, decoder_of(w, hp), cache, T_max, n);
}

CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const CohereKvCache & cache, int window, int T_max, int n, bool flash) {
    return encdec_step_graph_batched(ctx, decoder_of(w, hp), cache, window, T_max, n, flash, "cohere");
}

}  // namespace sornak::cohere
