#include "arch/canary/graphs.h"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdio>
#include <tuple>

#include "arch/parakeet/attention_inputs.h"
#include "arch/parakeet/encoder_graph.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/encdec_decoder.h"
#include "graph/helpers.h"

namespace sornak::canary {
namespace {

constexpr int kEncoderNodes = 16384;
constexpr int kDecoderNodes = 8192;
constexpr int kTapLayers = 64;

ggml_tensor * new_input(ggml_context * ctx, ggml_type type, const char * name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

EncDecDecoder decoder_of(const CanaryWeights & w, const CanaryHParams & hp) {
    EncDecDecoder dec;
    dec.token_emb = w.dec_token_emb;
    dec.pos_table = w.dec_pos_table;
    dec.embed_norm_w = w.dec_embed_norm_w;
    dec.embed_norm_b = w.dec_embed_norm_b;
    dec.layers = &w.layers;
    dec.norm_w = w.dec_norm_w;
    dec.norm_b = w.dec_norm_b;
    dec.head_w = w.dec_head_w;
    dec.head_b = w.dec_head_b;
    dec.d = hp.dec_d_model;
    dec.n_heads = hp.dec_n_heads;
    dec.relu = hp.activation == "relu";
    return dec;
}

void tap(ggml_tensor * t, const char * what, int layer, const CanaryHParams & hp, ggml_tensor ** slots) {
    if (layer >= kTapLayers || (layer != 0 && layer != hp.dec_n_layers / 2 && layer != hp.dec_n_layers - 1)) return;
    ggml_format_name(t, "dec.layer.%d.%s.out", layer, what);
    ggml_set_output(t);
    slots[layer] = t;
}

}  // namespace

int kv_cast_of(int32_t kv_type) {
    switch (kv_type) {
        case SORNAK_KV_F32:
            return 0;
        case SORNAK_KV_F16:
            return 1;
        default:
            return 43;
    }
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp, int n_frames,
                                 int kv_cast, bool flash, const char * backend_name) {
    EncoderGraph out;
    if (!ctx || n_frames <= 0) {
        log_message(kLogError, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                    n_frames);
        return out;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_message(kLogError,
                    "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                    hp.subsampling_factor, hp.num_mels);
        return out;
    }
    parakeet::EncoderGraph g =
        parakeet::build_encoder_graph(ctx, w.encoder, encoder_hparams(hp), n_frames, kv_cast, backend_name, nullptr, 1,
                                      flash ? 0 : parakeet::kEncoderNoFlash);
    if (!g.graph || !g.output) return out;
    out.mel_in = g.mel_in;
    out.pos_emb_in = g.pos_emb_in;
    out.pre_encode_out = g.pre_encode_out;
    out.block0_out = g.block0_out;
    out.mid_out = g.mid_out;
    out.last_out = g.last_out;
    ggml_tensor * x = g.output;
    out.native_out = name_tensor(x, "enc.native");
    dump_mark_output(x);
    if (hp.encoder_decoder_proj) x = linear(ctx, w.enc_proj_w, w.enc_proj_b, x);
    out.output = name_tensor(x, "enc.final");
    dump_mark_output(x);
    ggml_set_output(x);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "canary encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, x);
    return out;
}

void fill_pos_table(const CanaryHParams & hp, int t, std::vector<float> & table, std::vector<float> & inv_freq) {
    parakeet::fill_pos_table(table, inv_freq, hp.enc_d_model, 2 * t - 1, t - 1);
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  const CanaryKvCache & cache, int T_enc) {
    return encdec_cross_kv_graph(ctx, decoder_of(w, hp), cache, T_enc, "canary");
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int n, int n_past, int T_enc, bool want_argmax,
                                    bool flash) {
    DecoderGraph out;
    if (!ctx || n <= 0 || T_enc <= 0) {
        log_message(kLogError, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                    static_cast<void *>(ctx), n, T_enc);
        return out;
    }
    const EncDecDecoder dec = decoder_of(w, hp);
    const int64_t n_kv = int64_t{n_past} + n;
    out.token_ids = new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    out.pos_ids = new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    ggml_tensor *tok = nullptr, *pos = nullptr;
    ggml_tensor * x = name_tensor(encdec_embed(ctx, dec, out.token_ids, out.pos_ids, &tok, &pos), "dec.embed_norm");
    name_tensor(tok, "dec.token_emb");
    name_tensor(pos, "dec.pos_emb");
    for (ggml_tensor * t : {tok, pos, x}) ggml_set_output(t);
    ggml_tensor * mask = nullptr;
    if (n >= 2) {
        out.causal_mask = new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "canary decoder_kv: ggml_new_graph_custom failed");
        return out;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        EncDecLayerBranches br;
        x = encdec_layer_span(ctx, graph, dec, cache, x, l, n_past, mask, T_enc, flash, &br);
        tap(br.self_attn, "self_attn", l, hp, out.self_attn_taps);
        tap(br.cross_attn, "cross_attn", l, hp, out.cross_attn_taps);
        tap(br.ffn, "ffn", l, hp, out.ffn_taps);
    }
    ggml_tensor * y = nullptr;
    ggml_tensor * logits = name_tensor(encdec_head(ctx, dec, x, &y), "dec.logits_raw");
    name_tensor(y, "dec.out_before_head");
    ggml_set_output(logits);
    out.logits_raw = logits;
    if (!want_argmax) {
        out.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(out.logits);
        ggml_build_forward_expand(graph, out.logits);
        out.graph = graph;
        return out;
    }
    if (n > 1) logits = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * static_cast<size_t>(n - 1));
    out.logits = name_tensor(logits, "dec.logits");
    out.argmax = name_tensor(ggml_argmax(ctx, logits), "dec.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                           const CanaryKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    return encdec_step_graph(ctx, decoder_of(w, hp), cache, max_n_kv, T_enc, flash, "canary");
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int T_max, int batch) {
    return encdec_cross_kv_graph_batched(ctx, decoder_of(w, hp), cache, T_max, batch);
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int window, int T_max, int batch, bool flash) {
    return encdec_step_graph_batched(ctx, decoder_of(w, hp), cache, window, T_max, batch, flash, "canary");
}

}  // namespace sornak::canary
