/*
 * Describes the computation from stacked feature rows to per-row log-probabilities. The input
 * tensors are created first, then the looked-up prefix rows are joined before the features, and
 * the result is scaled, given positions and sent through the encoder and the CTC head. The
 * returned struct holds the inputs the caller must fill once the graph is allocated, the output to
 * read back and the intermediate tensors for dumps.
 */
#include "arch/sensevoice/encoder_graph.h"

#include <cmath>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/helpers.h"
#include "graph/sanm.h"

namespace sornak::sensevoice {
namespace {

// Node capacity of the graph. ggml aborts when expansion exceeds it, so a deeper encoder or more
// taps must still fit.
constexpr int kGraphNodes = 8192;

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHparams & hp,
                                 int32_t n_frames, int32_t n_batch, bool unequal_lengths) {
    EncoderGraph out;
    if (!ctx || n_frames <= 0 || n_batch <= 0) {
        log_message(kLogError, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                    static_cast<void *>(ctx), n_frames, n_batch);
        return out;
    }
    const int64_t di = hp.enc_d_input, t = n_frames, b = n_batch, r = t + kPrefixRows;
    // Utterances of equal length have no padding, so such a batch needs no masks and keeps flash
    // attention.
    const bool masked = n_batch > 1 && unequal_lengths;
    out.rows = static_cast<int32_t>(r);
    out.features = new_input(ctx, GGML_TYPE_F32, "frontend.fbank.lfr.cmvn.out", di, t, b);
    out.lid_idx = new_input(ctx, GGML_TYPE_I32, "prefix.lid_idx", 1);
    out.event_emo_idx = new_input(ctx, GGML_TYPE_I32, "prefix.event_emo_idx", 2);
    out.textnorm_idx = new_input(ctx, GGML_TYPE_I32, "prefix.textnorm_idx", 1);
    // Has no batch dimension: ggml_add broadcasts the one table over the b utterances.
    out.positions = new_input(ctx, GGML_TYPE_F32, "pe.in", di, r);
    SanmAttnParams p;
    p.n_heads = hp.enc_n_heads;
    p.attn_width = hp.enc_d_model;
    p.kernel_size = hp.enc_kernel_size;
    p.use_flash = !masked;
    if (masked) {
        p.attn_mask = out.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, "batch.attn_pad_mask", r, 1, 1, b);
        p.fsmn_mask = out.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, "batch.conv_pad_mask", 1, r, b);
    }

    out.lid_emb = dump_tap(ggml_get_rows(ctx, w.prefix_table, out.lid_idx), "enc.prefix.lid_emb");
    out.event_emo_emb = dump_tap(ggml_get_rows(ctx, w.prefix_table, out.event_emo_idx), "enc.prefix.event_emo_emb");
    out.textnorm_emb = dump_tap(ggml_get_rows(ctx, w.prefix_table, out.textnorm_idx), "enc.prefix.textnorm_emb");
    // Joins along dimension 1, the rows: 1 + 2 + 1 = 4, which must equal kPrefixRows for the
    // reshape below to hold.
    ggml_tensor * prefix = ggml_concat(ctx, ggml_concat(ctx, out.lid_emb, out.event_emo_emb, 1), out.textnorm_emb, 1);
    // Every utterance of a batch gets the same four rows.
    prefix = ggml_repeat(ctx, ggml_reshape_3d(ctx, prefix, di, kPrefixRows, 1),
                         ggml_new_tensor_3d(ctx, GGML_TYPE_F32, di, kPrefixRows, b));
    ggml_tensor * x = out.with_prefix = dump_tap(ggml_concat(ctx, prefix, out.features, 1), "enc.input.with_prefix");
    // Scaling comes before the positions are added, so they keep their own size. A d_model of 512
    // gives a factor of about 22.6.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.enc_d_model)));
    x = out.embed = dump_tap(ggml_add(ctx, x, out.positions), "enc.embed.out");
    x = sanm::encoder(ctx, x, w.encoder, p, &out.taps);
    out.logits = dump_tap(linear_f32_acc(ctx, w.ctc_w, w.ctc_b, x), "ctc.logits.raw");
    out.log_probs = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, out.logits)), "ctc.log_probs");
    // Marks the tensor as an output so the allocator does not reuse its memory before the host
    // reads it.
    ggml_set_output(out.log_probs);
    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "sensevoice encoder: ggml_new_graph_custom failed");
        out.log_probs = nullptr;
        return out;
    }
    // Pulls in everything log_probs depends on. Expanding the taps afterwards duplicates nothing,
    // as ggml skips nodes already in the graph.
    ggml_build_forward_expand(out.graph, out.log_probs);
    for (ggml_tensor * tap : {out.lid_emb, out.event_emo_emb, out.textnorm_emb, out.with_prefix, out.embed, out.logits})
        ggml_build_forward_expand(out.graph, tap);
    sanm::expand_taps(out.graph, out.taps);
    return out;
}

}  // namespace sornak::sensevoice
