#include "arch/canary/graphs.h"

#include <ggml-alloc.h>

#include <cmath>
#include <cstdio>

#include "arch/parakeet/attention_inputs.h"
#include "arch/parakeet/encoder_graph.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "debug/dump.h"
#include "graph/encdec_attention.h"
#include "graph/encdec_cache_writes.h"
#include "graph/helpers.h"

namespace sornak::canary {
namespace {

constexpr int kEncoderNodes = 16384;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kBatchedStepNodes = 16384;
constexpr int kTapLayers = 64;

// Scores scaled by 1 / sqrt(h), h the head size.
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     bool flash, int64_t h) {
    return encdec_attend(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(h)), flash);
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
    CrossKvGraph out;
    if (!ctx || T_enc <= 0) {
        log_message(kLogError, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T_enc);
        return out;
    }
    const int64_t d = hp.dec_d_model;
    ggml_tensor * x = graph_input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "canary cross_kv: ggml_new_graph_custom failed");
        return out;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        encdec_write_cross(ctx, graph, cache, l, x, lw.cross_k_w, lw.cross_k_b, lw.cross_v_w, lw.cross_v_b);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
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
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, h = d / heads, n_kv = int64_t{n_past} + n;
    out.token_ids = graph_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    out.pos_ids = graph_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    ggml_tensor * tok = name_tensor(ggml_get_rows(ctx, w.dec_token_emb, out.token_ids), "dec.token_emb");
    ggml_tensor * pos = name_tensor(ggml_get_rows(ctx, w.dec_pos_table, out.pos_ids), "dec.pos_emb");
    ggml_tensor * x =
        name_tensor(layer_norm(ctx, ggml_add(ctx, tok, pos), w.dec_embed_norm_w, w.dec_embed_norm_b), "dec.embed_norm");
    for (ggml_tensor * t : {tok, pos, x}) ggml_set_output(t);
    ggml_tensor * mask = nullptr;
    if (n >= 2) {
        out.causal_mask = graph_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "canary decoder_kv: ggml_new_graph_custom failed");
        return out;
    }
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
        ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, n);
        encdec_write_self(ctx, graph, cache, l, n_past, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                          linear(ctx, lw.self_v_w, lw.self_v_b, a));
        ggml_tensor * k = encdec_cache_heads(ctx, cache.k_self, cache.batch * int64_t{cache.n_ctx}, n_kv, d, heads, l);
        ggml_tensor * v = encdec_cache_heads(ctx, cache.v_self, cache.batch * int64_t{cache.n_ctx}, n_kv, d, heads, l);
        ggml_tensor * o = linear(ctx, lw.self_o_w, lw.self_o_b, attend(ctx, q, k, v, mask, flash, h));
        tap(o, "self_attn", l, hp, out.self_attn_taps);
        x = ggml_add(ctx, x, o);

        ggml_tensor * b = layer_norm(ctx, x, lw.norm2_w, lw.norm2_b);
        ggml_tensor * c = cross_attention(ctx, b, cache, lw, hp, l, T_enc, flash);
        tap(c, "cross_attn", l, hp, out.cross_attn_taps);
        x = ggml_add(ctx, x, c);

        ggml_tensor * f = linear(ctx, lw.ffn_up_w, lw.ffn_up_b, layer_norm(ctx, x, lw.norm3_w, lw.norm3_b));
        f = linear(ctx, lw.ffn_down_w, lw.ffn_down_b, hp.activation == "relu" ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
        tap(f, "ffn", l, hp, out.ffn_taps);
        x = ggml_add(ctx, x, f);
    }
    ggml_tensor * y = name_tensor(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
    ggml_tensor * logits = name_tensor(linear(ctx, w.dec_head_w, w.dec_head_b, y), "dec.logits_raw");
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
    StepGraph out;
    if (!ctx || max_n_kv <= 0 || T_enc <= 0) {
        log_message(kLogError, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return out;
    }
    if (max_n_kv > cache.n_ctx) {
        log_message(kLogError, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return out;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, h = d / heads;
    out.token_id = graph_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = graph_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    out.kv_idx = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = graph_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "canary step: ggml_new_graph_custom failed");
        return out;
    }
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_emb, out.token_id),
                               ggml_get_rows(ctx, w.dec_pos_table, out.pos_id));
    x = layer_norm(ctx, x, w.dec_embed_norm_w, w.dec_embed_norm_b);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
        ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.self_q_w, lw.self_q_b, a), h, heads, 1);
        encdec_write_self_rows(ctx, graph, cache, l, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                               linear(ctx, lw.self_v_w, lw.self_v_b, a), out.kv_idx);
        ggml_tensor * k =
            encdec_cache_heads(ctx, cache.k_self, cache.batch * int64_t{cache.n_ctx}, max_n_kv, d, heads, l);
        ggml_tensor * v =
            encdec_cache_heads(ctx, cache.v_self, cache.batch * int64_t{cache.n_ctx}, max_n_kv, d, heads, l);
        x = ggml_add(ctx, x, linear(ctx, lw.self_o_w, lw.self_o_b, attend(ctx, q, k, v, out.mask, flash, h)));
        x = ggml_add(ctx, x,
                     cross_attention(ctx, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b), cache, lw, hp, l, T_enc, flash));
        ggml_tensor * f = linear(ctx, lw.ffn_up_w, lw.ffn_up_b, layer_norm(ctx, x, lw.norm3_w, lw.norm3_b));
        f = linear(ctx, lw.ffn_down_w, lw.ffn_down_b, hp.activation == "relu" ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
        x = ggml_add(ctx, x, f);
    }
    ggml_tensor * logits = linear(ctx, w.dec_head_w, w.dec_head_b, layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b));
    out.argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.max_n_kv = max_n_kv;
    out.graph = graph;
    return out;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int T_max, int batch) {
    CrossKvGraph out;
    if (!ctx || T_max <= 0 || batch <= 0) return out;
    ggml_tensor * x = graph_input(ctx, GGML_TYPE_F32, "dec.encoder_out", hp.dec_d_model, T_max, batch);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
    if (!graph) return out;
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        encdec_write_cross(ctx, graph, cache, l, x, lw.cross_k_w, lw.cross_k_b, lw.cross_v_w, lw.cross_v_b);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int window, int T_max, int batch, bool flash) {
    BatchedStepGraph out;
    if (!ctx || window <= 0 || T_max <= 0 || batch <= 0) return out;
    if (!flash) {
        log_message(kLogError, "canary step(batched): requires flash path");
        return out;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, h = d / heads, b = batch;
    const EncDecBatchedStepInputs in = encdec_batched_step_inputs(ctx, window, T_max, batch);
    out.token_ids = in.token_ids;
    out.pos_ids = in.pos_ids;
    out.kv_idx = in.kv_idx;
    out.self_mask = in.self_mask;
    out.cross_mask = in.cross_mask;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (!graph) return out;

    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_emb, out.token_ids),
                               ggml_get_rows(ctx, w.dec_pos_table, out.pos_ids));
    x = layer_norm(ctx, x, w.dec_embed_norm_w, w.dec_embed_norm_b);  // [d, B]
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    auto heads_of = [&](ggml_tensor * all, int64_t slab_rows, int64_t rows, int layer) {
        return encdec_cache_heads_batched(ctx, all, slab_rows, rows, d, heads, b, layer);
    };
    auto attend_each = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask) {
        return encdec_attend_batched(ctx, q, k, v, mask, scale);
    };
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const DecoderLayerWeights & lw = w.layers[static_cast<size_t>(l)];
        ggml_tensor * a = layer_norm(ctx, x, lw.norm1_w, lw.norm1_b);
        ggml_tensor * q = linear(ctx, lw.self_q_w, lw.self_q_b, a);
        encdec_write_self_rows(ctx, graph, cache, l, linear(ctx, lw.self_k_w, lw.self_k_b, a),
                               linear(ctx, lw.self_v_w, lw.self_v_b, a), out.kv_idx);
        ggml_tensor * k = heads_of(cache.k_self, cache.n_ctx, window, l);
        ggml_tensor * v = heads_of(cache.v_self, cache.n_ctx, window, l);
        x = ggml_add(ctx, x, linear(ctx, lw.self_o_w, lw.self_o_b, attend_each(q, k, v, out.self_mask)));

        ggml_tensor * c = linear(ctx, lw.cross_q_w, lw.cross_q_b, layer_norm(ctx, x, lw.norm2_w, lw.norm2_b));
        ggml_tensor * ck = heads_of(cache.k_cross, T_max, T_max, l);
        ggml_tensor * cv = heads_of(cache.v_cross, T_max, T_max, l);
        x = ggml_add(ctx, x, linear(ctx, lw.cross_o_w, lw.cross_o_b, attend_each(c, ck, cv, out.cross_mask)));

        ggml_tensor * f = linear(ctx, lw.ffn_up_w, lw.ffn_up_b, layer_norm(ctx, x, lw.norm3_w, lw.norm3_b));
        f = linear(ctx, lw.ffn_down_w, lw.ffn_down_b, hp.activation == "relu" ? ggml_relu(ctx, f) : ggml_silu(ctx, f));
        x = ggml_add(ctx, x, f);
    }
    ggml_tensor * logits = linear(ctx, w.dec_head_w, w.dec_head_b, layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b));
    out.argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const CanaryKvCache & cache,
                              const DecoderLayerWeights & lw, const CanaryHParams & hp, int layer, int T_enc,
                              bool flash) {
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, h = d / heads;
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.cross_q_w, lw.cross_q_b, x), h, heads, x->ne[1]);
    const int64_t slab = int64_t{cache.batch} * cache.T_enc;
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_cross, slab, T_enc, d, heads, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_cross, slab, T_enc, d, heads, layer);
    return linear(ctx, lw.cross_o_w, lw.cross_o_b, attend(ctx, q, k, v, nullptr, flash, h));
}

}  // namespace sornak::canary
