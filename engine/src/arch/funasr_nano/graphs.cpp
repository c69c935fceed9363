/*
 * Describes the encoder, the adaptor and the decoder prefill as ggml graphs, and forwards the
 * one-token and batched decoder graphs to causal_lm. A builder here creates named inputs, chains
 * operations on them, marks the result as an output and expands the graph from that result and
 * from the dump taps. The stages meet only through tensor widths: the adaptor's input is as wide
 * as the encoder's output, and its own output has the width of the decoder's embeddings. No
 * numbers are computed at this point; the caller fills the inputs later.
 */
#include "arch/funasr_nano/graphs.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/head_attention.h"
#include "graph/helpers.h"
#include "graph/sanm.h"
#include "graph/sanm_encoder.h"

namespace sornak::funasr_nano {
namespace {

// Node capacities are fixed when a graph is created, and ggml aborts if expansion goes past them.
// A change that adds operations or allows more layers must keep these large enough.
constexpr int kEncoderGraphNodes = 8192;
constexpr int kAdaptorGraphNodes = 2048;
constexpr int kPrefillGraphNodes = 16384;

// Runs self-attention and then a feed-forward pass, each on a normalised copy of h, and adds each
// result to h itself. The shape [dh * heads, T] comes out unchanged, which is what lets blocks be
// stacked.
ggml_tensor * adaptor_block(ggml_context * ctx, ggml_tensor * h, const AdaptorBlock & b, const FunAsrNanoHparams & hp) {
    const float eps = hp.ad_layer_norm_eps;
    const int64_t dh = hp.ad_d_head, heads = hp.ad_n_heads, t = h->ne[1];
    ggml_tensor * a = layer_norm_eps(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
    const auto split = [&](ggml_tensor * w, ggml_tensor * bias) {  // (dh, H, T, 1)
        // Query, key and value are all projected from the same normalised rows. The reshape only
        // works when dh * heads equals the projection width, which the hyper-parameter checks
        // enforce: 8 heads of 128 for a width of 1024.
        return ggml_reshape_4d(ctx, linear_f32_acc(ctx, w, bias, a), dh, heads, t, 1);
    };
    // Dividing by the root of the head width keeps the dot products from growing with it; a width
    // of 64 gives a factor of 0.125.
    ggml_tensor * o = head_attention(ctx, split(b.q_w, b.q_b), split(b.k_w, b.k_b), split(b.v_w, b.v_b), nullptr,
                                     1.0f / std::sqrt(static_cast<float>(dh)), true);
    h = ggml_add(ctx, h, linear_f32_acc(ctx, b.out_w, b.out_b, ggml_reshape_2d(ctx, o, dh * heads, t)));
    ggml_tensor * f = layer_norm_eps(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
    // The second layer has to return to the width of h, or the addition below would not fit.
    f = linear_f32_acc(ctx, b.fc2_w, b.fc2_b, ggml_relu(ctx, linear_f32_acc(ctx, b.fc1_w, b.fc1_b, f)));
    return ggml_add(ctx, h, f);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t n_frames) {
    EncoderGraph out;
    if (!ctx || n_frames <= 0) {
        log_message(kLogError, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return out;
    }
    const int64_t din = hp.enc_d_input;
    out.features = new_input(ctx, GGML_TYPE_F32, "frontend.fbank.lfr.cmvn.out", din, n_frames);
    out.positions = new_input(ctx, GGML_TYPE_F32, "pe.in", din, n_frames);
    SanmAttnParams p;
    p.n_heads = hp.enc_n_heads;
    p.attn_width = hp.enc_d_model;
    p.kernel_size = hp.enc_kernel_size;
    p.use_flash = true;
    // The factor comes from the model width, not from the width of the features: 512 gives about
    // 22.6. Positions are added after scaling and so keep their own size; swapping the two steps
    // would change the result.
    ggml_tensor * x = ggml_scale(ctx, out.features, std::sqrt(static_cast<float>(hp.enc_d_model)));
    x = out.embed = dump_tap(ggml_add(ctx, x, out.positions), "enc.embed.out");
    out.output = sanm::encoder(ctx, x, w.encoder, p, &out.taps);
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "funasr_nano encoder: ggml_new_graph_custom failed");
        // The output is cleared as well, so that a caller looking at it does not take the failed
        // build for a usable one.
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    // Expansion skips nodes that are already in the graph, so a tap lying on the path to the
    // output costs nothing extra.
    ggml_build_forward_expand(out.graph, out.embed);
    sanm::expand_taps(out.graph, out.taps);
    return out;
}

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t n_frames) {
    AdaptorGraph out;
    if (!ctx || n_frames <= 0) {
        log_message(kLogError, "funasr_nano adaptor: invalid arg (T_in=%d)", n_frames);
        return out;
    }
    out.input = new_input(ctx, GGML_TYPE_F32, "adaptor.enc_in", hp.ad_encoder_dim, n_frames);
    ggml_tensor * h = out.linear1 =
        dump_tap(linear_f32_acc(ctx, w.linear1_w, w.linear1_b, out.input), "adaptor.linear1.out");
    h = out.linear2 = dump_tap(linear_f32_acc(ctx, w.linear2_w, w.linear2_b, ggml_relu(ctx, h)), "adaptor.linear2.out");
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        h = adaptor_block(ctx, h, w.adaptor[i], hp);
        if (i == 0) out.block0 = dump_tap(h, "adaptor.blocks.0.out");
    }
    // Without blocks h is still the linear2 tap itself, and naming it would overwrite the tap's
    // name. The copy gives the output a tensor of its own.
    out.output = name_tensor(h == out.linear2 ? ggml_cont(ctx, h) : h, "adaptor.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kAdaptorGraphNodes, false);
    if (!out.graph) {
        log_message(kLogError, "funasr_nano adaptor: ggml_new_graph_custom failed");
        out.output = nullptr;
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    for (ggml_tensor * t : {out.linear1, out.linear2, out.block0})
        if (t) ggml_build_forward_expand(out.graph, t);
    return out;
}

PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix, int32_t suffix, bool flash, bool last_row_only) {
    PrefillGraph out;
    if (!ctx || t_prompt <= 0 || n_audio < 0) {
        log_message(kLogError, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, n_audio);
        return out;
    }
    // Widening the first term makes the whole sum 64-bit, so large lengths cannot wrap round to a
    // matching value. A prefix of 14, 100 audio rows and a suffix of 5 need a prompt of 119.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != t_prompt) {
        log_message(kLogError, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                    prefix, n_audio, suffix, t_prompt);
        return out;
    }
    if (!cache.k || !cache.v) {
        log_message(kLogError, "funasr_nano decoder: kv_cache not initialized");
        return out;
    }
    // The prompt takes one cache position per token. A prompt exactly as long as the cache passes,
    // but leaves no room for generated tokens.
    if (cache.n_ctx < t_prompt) {
        log_message(kLogError, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt, cache.n_ctx);
        return out;
    }
    out.t_prompt = t_prompt;
    out.n_audio = n_audio;
    out.prefix = prefix;
    out.suffix = suffix;
    out.input_ids = new_input(ctx, GGML_TYPE_I32, "dec.input_ids", t_prompt);
    if (n_audio > 0) out.audio = new_input(ctx, GGML_TYPE_F32, "dec.audio_in", dec.hidden, n_audio);
    out.positions = new_input(ctx, GGML_TYPE_I32, "dec.positions", t_prompt);
    out.mask = new_input(ctx, GGML_TYPE_F16, "dec.attn_mask", t_prompt, t_prompt);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (!graph) {
        log_message(kLogError, "funasr_nano decoder: ggml_new_graph_custom failed");
        return out;
    }
    // The placeholder tokens are looked up too, so their ids must be valid rows of the embedding
    // table even though the splice replaces the result.
    ggml_tensor * e = out.token_emb = dump_tap(ggml_get_rows(ctx, dec.token_embd, out.input_ids), "dec.token_emb");
    ggml_tensor * x = e;
    if (n_audio > 0) {
        // With a prefix of 14 and 100 audio rows, rows 14 to 113 come from the adaptor and the
        // suffix starts at row 114. The row count stays t_prompt, so positions and mask need no
        // change.
        x = causal_lm::splice_audio_rows(ctx, e, out.audio, prefix, n_audio, suffix);
        out.with_audio = dump_tap(x, "dec.inputs_embeds.with_audio");
    }
    DecoderLayerTaps taps;
    const int32_t flags = (flash ? kPrefillFlash : 0) | (last_row_only ? kPrefillLastRow : 0);
    x = causal_lm::prefill_blocks(ctx, graph, x, dec, cache, t_prompt, out.mask, out.positions, flags, &taps);
    // The local graph is handed over only at the end, so this return leaves out.graph null
    // although the inputs and sizes are already set.
    if (!x) return out;
    out.block0_out = taps.first;
    out.last_out = taps.last;
    out.logits = name_tensor(causal_lm::last_row_logits(ctx, dec, x, &out.before_head), "dec.logits_raw.prefill");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(graph, out.logits);
    for (ggml_tensor * t : {out.token_emb, out.with_audio, out.block0_out, out.last_out, out.before_head})
        if (t) ggml_build_forward_expand(graph, t);
    out.graph = graph;
    return out;
}

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash) {
    // The step and both batched builders add no nodes of their own; they pass their arguments on
    // with a label that tells the graphs apart.
    return causal_lm::build_step_graph(ctx, dec, cache, max_n_kv, flash, "funasr_nano step");
}

DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_max, int32_t n_audio_max, int32_t n_batch,
                                                       bool flash) {
    // No prefix or suffix goes in here, unlike the single prefill, so the layout check made there
    // has no counterpart in this call.
    return causal_lm::build_prefill_graph_batched(ctx, dec, cache, t_max, n_audio_max, n_batch, flash,
                                                  "funasr_nano prefill(batched)");
}

DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool flash) {
    return causal_lm::build_step_graph_batched(ctx, dec, cache, max_n_kv, n_batch, flash, "funasr_nano step(batched)");
}

}  // namespace sornak::funasr_nano
