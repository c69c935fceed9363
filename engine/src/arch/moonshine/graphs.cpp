#include "arch/moonshine/graphs.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/convolution.h"
#include "graph/encdec_attention.h"
#include "graph/encdec_cache_writes.h"
#include "graph/helpers.h"

namespace sornak::moonshine {
namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

// The head geometry of one attention: hd values per head, padded to P for the product, the first
// r of them rotated.
struct Heads {
    int64_t d = 0, n = 0, hd = 0, padded = 0, rotary = 0;
    float scale = 1.0f;
};

Heads heads_of(const MoonshineHParams & hp, int32_t n_heads, int32_t d_model) {
    Heads h;
    h.d = d_model;
    h.n = n_heads;
    h.hd = h.d / h.n;
    h.padded = h.hd;
    if (hp.pad_head_dim_to > 0) h.padded = (h.hd + hp.pad_head_dim_to - 1) / hp.pad_head_dim_to * hp.pad_head_dim_to;
    h.rotary = static_cast<int64_t>(std::floor(static_cast<double>(h.hd) * hp.partial_rotary_factor)) & ~int64_t{1};
    h.scale = 1.0f / std::sqrt(static_cast<float>(h.hd));
    return h;
}

Heads encoder_heads(const MoonshineHParams & hp) { return heads_of(hp, hp.enc_n_heads, hp.enc_d_model); }
Heads decoder_heads(const MoonshineHParams & hp) { return heads_of(hp, hp.dec_n_heads, hp.dec_d_model); }

ggml_tensor * tap(ggml_tensor * t, const char * name) {
    dump_mark_output(name_tensor(t, name));
    return t;
}

// Rotates adjacent pairs of the first r values of each head of x [hd, H, n].
ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const Heads & h, float theta) {
    if (h.rotary < 2) return x;
    return ggml_rope_ext(ctx, x, positions, nullptr, static_cast<int>(h.rotary), GGML_ROPE_TYPE_NORMAL, 0, theta, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

// q [hd, H, n] over k, v [hd, H, rows]; returns [D, n].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                        const Heads & h, bool flash) {
    return encdec_attend(ctx, q, k, v, mask, h.scale, flash, h.padded);
}

// One query per sequence: q [D, n] over batched cache heads [hd, rows, H, n]; returns [D, n].
ggml_tensor * attention_batched(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                ggml_tensor * mask, const Heads & h) {
    return encdec_attend_batched(ctx, q, k, v, mask, h.scale, h.padded);
}

// The self-attention projections of the normalised a [D, n]: q as rotated heads [hd, H, n], the
// rotated keys and the values as cache rows [D, n].
struct SelfProjections {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

SelfProjections self_projections(ggml_context * ctx, const DecoderLayerWeights & lw, ggml_tensor * a,
                                 ggml_tensor * positions, const Heads & h, float theta) {
    const int64_t n = a->ne[1];
    auto heads = [&](ggml_tensor * weight) {
        return ggml_reshape_3d(ctx, linear(ctx, weight, nullptr, a), h.hd, h.n, n);
    };
    ggml_tensor * k = rotate(ctx, heads(lw.self_k_w), positions, h, theta);
    return {rotate(ctx, heads(lw.self_q_w), positions, h, theta), ggml_reshape_2d(ctx, k, h.d, n),
            linear(ctx, lw.self_v_w, nullptr, a)};
}

ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) {
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions,
                            const EncoderLayerWeights & lw, const MoonshineHParams & hp, bool flash) {
    const Heads h = encoder_heads(hp);
    const int64_t n = x->ne[1];
    ggml_tensor * a = layer_norm(ctx, x, lw.norm_attn_w, nullptr);
    auto project = [&](ggml_tensor * weight) {
        return ggml_reshape_3d(ctx, linear(ctx, weight, nullptr, a), h.hd, h.n, n);
    };
    ggml_tensor * q = rotate(ctx, project(lw.q_w), positions, h, hp.rope_theta);
    ggml_tensor * k = rotate(ctx, project(lw.k_w), positions, h, hp.rope_theta);
    x = ggml_add(ctx, x, linear(ctx, lw.out_w, nullptr, attention(ctx, q, k, project(lw.v_w), nullptr, h, flash)));
    ggml_tensor * f = linear(ctx, lw.fc1_w, lw.fc1_b, layer_norm(ctx, x, lw.norm_ffn_w, nullptr));
    return ggml_add(ctx, x, linear(ctx, lw.fc2_w, lw.fc2_b, ggml_gelu_erf(ctx, f)));
}

// The decoder's head: final norm and the tied embedding, [V, T] raw logits.
ggml_tensor * head(ggml_context * ctx, const MoonshineWeights & w, ggml_tensor * x, ggml_tensor ** normed = nullptr) {
    ggml_tensor * y = layer_norm(ctx, x, w.dec_final_norm_w, nullptr);
    if (normed) *normed = y;
    return linear(ctx, w.token_embd, nullptr, y);
}

}  // namespace

int encoder_frames(const MoonshineHParams & hp, int64_t n_samples) {
    if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
    int64_t t = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
        if (k < 1 || s < 1 || t < k) return 0;
        t = (t - k) / s + 1;
    }
    return t > INT32_MAX ? 0 : static_cast<int>(t);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash) {
    EncoderGraph out;
    if (!ctx || n_samples <= 0) {
        log_message(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                    n_samples);
        return out;
    }
    const int t_enc = encoder_frames(hp, n_samples);
    if (t_enc <= 0) {
        log_message(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return out;
    }
    const std::vector<int32_t> & s = hp.conv_strides;
    out.audio_in = graph_input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples);
    out.pos_ids = graph_input(ctx, GGML_TYPE_I32, "enc.pos_ids", t_enc);
    ggml_tensor * x = ggml_reshape_3d(ctx, out.audio_in, n_samples, 1, 1);
    x = ggml_tanh(ctx, conv1d_im2col(ctx, w.conv0_w, x, s[0], 0, 1));  // [T1, c0, 1]
    out.conv1_out = tap(x, "enc.conv1.out");
    x = ggml_group_norm(ctx, x, hp.groupnorm_groups, hp.groupnorm_eps);
    x = scale_shift(ctx, x, w.conv_norm_w, w.conv_norm_b);
    out.groupnorm_out = tap(x, "enc.groupnorm.out");
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv1_w, x, s[1], 0, 1), w.conv1_b));
    out.conv2_out = tap(x, "enc.conv2.out");
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv2_w, x, s[2], 0, 1), w.conv2_b));
    out.conv3_out = tap(x, "enc.conv3.out");                                               // [T_enc, D, 1]
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [D, T_enc]
    char name[64];
    for (size_t l = 0; l < w.enc_layers.size(); ++l) {
        x = encoder_layer(ctx, x, out.pos_ids, w.enc_layers[l], hp, flash);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        out.block_outs.push_back(tap(x, name));
    }
    x = tap(layer_norm(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
    ggml_set_output(x);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moonshine encoder: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, x);
    out.output = x;
    out.t_enc = t_enc;
    return out;
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc) {
    CrossKvGraph out;
    if (!ctx || T_enc <= 0) {
        log_message(kLogError, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx), T_enc);
        return out;
    }
    ggml_tensor * x = graph_input(ctx, GGML_TYPE_F32, "dec.encoder_out", hp.dec_d_model, T_enc);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "moonshine cross_kv: ggml_new_graph_custom failed");
        return out;
    }
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayerWeights & lw = w.dec_layers[l];
        encdec_write_cross(ctx, graph, cache, static_cast<int>(l), x, lw.cross_k_w, nullptr, lw.cross_v_w, nullptr);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int T_max, int n) {
    CrossKvGraph out;
    if (!ctx || T_max <= 0 || n <= 0) return out;
    ggml_tensor * x = graph_input(ctx, GGML_TYPE_F32, "dec.encoder_out", hp.dec_d_model, T_max, n);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
    if (!graph) return out;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayerWeights & lw = w.dec_layers[l];
        encdec_write_cross(ctx, graph, cache, static_cast<int>(l), x, lw.cross_k_w, nullptr, lw.cross_v_w, nullptr);
    }
    out.encoder_out = x;
    out.graph = graph;
    return out;
}

ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayerWeights & lw) {
    ggml_tensor * u = linear(ctx, lw.fc1_w, lw.fc1_b, x);  // [2G, T]
    const int64_t g = u->ne[0] / 2;
    ggml_tensor * value = ggml_view_2d(ctx, u, g, u->ne[1], u->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(ctx, u, g, u->ne[1], u->nb[1], ggml_element_size(u) * static_cast<size_t>(g));
    return linear(ctx, lw.fc2_w, lw.fc2_b, ggml_swiglu_split(ctx, gate, value));
}

ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache,
                              const DecoderLayerWeights & lw, const MoonshineHParams & hp, int layer, int T_enc,
                              bool flash) {
    const Heads h = decoder_heads(hp);
    ggml_tensor * q = ggml_reshape_3d(ctx, linear(ctx, lw.cross_q_w, nullptr, x), h.hd, h.n, x->ne[1]);
    const int64_t slab = int64_t{cache.batch} * cache.T_enc;
    ggml_tensor * k = encdec_cache_heads(ctx, cache.k_cross, slab, T_enc, h.d, h.n, layer);
    ggml_tensor * v = encdec_cache_heads(ctx, cache.v_cross, slab, T_enc, h.d, h.n, layer);
    return linear(ctx, lw.cross_out_w, nullptr, attention(ctx, q, k, v, nullptr, h, flash));
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n, int n_past, int T_enc, bool want_argmax,
                                    bool flash) {
    DecoderGraph out;
    if (!ctx || n <= 0 || T_enc <= 0) {
        log_message(kLogError, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                    static_cast<void *>(ctx), n, T_enc);
        return out;
    }
    const int64_t n_kv = int64_t{n_past} + n;
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_message(kLogError, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", static_cast<int>(n_kv), cache.n_ctx);
        return out;
    }
    const Heads h = decoder_heads(hp);
    out.token_ids = graph_input(ctx, GGML_TYPE_I32, "dec.token_ids", n);
    out.pos_ids = graph_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n);
    out.token_emb = tap(ggml_get_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb");
    ggml_tensor * x = out.embed_sum = tap(ggml_scale(ctx, out.token_emb, 1.0f), "dec.embed_sum");
    ggml_tensor * mask = nullptr;
    if (n >= 2) {
        out.causal_mask = graph_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n);
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "moonshine decoder_kv: ggml_new_graph_custom failed");
        return out;
    }
    char name[64];
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayerWeights & lw = w.dec_layers[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_ids, h, hp.rope_theta);
        encdec_write_self(ctx, graph, cache, layer, n_past, p.k, p.v);
        const int64_t slab_rows = int64_t{cache.batch} * cache.n_ctx;
        ggml_tensor * ks = encdec_cache_heads(ctx, cache.k_self, slab_rows, n_kv, h.d, h.n, layer);
        ggml_tensor * vs = encdec_cache_heads(ctx, cache.v_self, slab_rows, n_kv, h.d, h.n, layer);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention(ctx, p.q, ks, vs, mask, h, flash)));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, layer_norm(ctx, x, lw.norm_cross_w, nullptr), cache, lw, hp, layer, T_enc, flash));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        out.block_outs.push_back(tap(x, name));
    }
    ggml_tensor * normed = nullptr;
    ggml_tensor * logits = out.logits_raw = head(ctx, w, x, &normed);
    out.out_before_head = tap(normed, "dec.out_before_head");
    tap(logits, "dec.logits_raw");
    ggml_set_output(logits);
    ggml_tensor * result = nullptr;
    if (!want_argmax) {
        result = out.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    } else {
        if (n > 1) logits = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * static_cast<size_t>(n - 1));
        out.logits = name_tensor(logits, "dec.logits");
        result = out.argmax = name_tensor(ggml_argmax(ctx, logits), "dec.argmax");
    }
    ggml_set_output(result);
    ggml_build_forward_expand(graph, result);
    out.graph = graph;
    return out;
}

StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int window, int T_enc, bool flash) {
    StepGraph out;
    if (!ctx || window <= 0 || T_enc <= 0) {
        log_message(kLogError, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", window, T_enc);
        return out;
    }
    if (window > cache.n_ctx) {
        log_message(kLogError, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", window, cache.n_ctx);
        return out;
    }
    const Heads h = decoder_heads(hp);
    out.token_id = graph_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    out.pos_id = graph_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    out.kv_idx = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    out.mask = graph_input(ctx, GGML_TYPE_F16, "step.mask", window, 1);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (!graph) {
        log_message(kLogError, "moonshine step: ggml_new_graph_custom failed");
        return out;
    }
    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.token_id);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayerWeights & lw = w.dec_layers[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_id, h, hp.rope_theta);
        encdec_write_self_rows(ctx, graph, cache, layer, p.k, p.v, out.kv_idx);
        const int64_t slab_rows = int64_t{cache.batch} * cache.n_ctx;
        ggml_tensor * ks = encdec_cache_heads(ctx, cache.k_self, slab_rows, window, h.d, h.n, layer);
        ggml_tensor * vs = encdec_cache_heads(ctx, cache.v_self, slab_rows, window, h.d, h.n, layer);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention(ctx, p.q, ks, vs, out.mask, h, flash)));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, layer_norm(ctx, x, lw.norm_cross_w, nullptr), cache, lw, hp, layer, T_enc, flash));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
    }
    out.argmax = name_tensor(ggml_argmax(ctx, head(ctx, w, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.window = window;
    out.graph = graph;
    return out;
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int window, int T_max, int n, bool flash) {
    BatchedStepGraph out;
    if (!flash) {
        log_message(kLogError, "moonshine step(batched): requires flash path");
        return out;
    }
    if (!ctx || window <= 0 || T_max <= 0 || n <= 0) return out;
    const Heads h = decoder_heads(hp);
    const EncDecBatchedStepInputs in = encdec_batched_step_inputs(ctx, window, T_max, n);
    out.token_ids = in.token_ids;
    out.pos_ids = in.pos_ids;
    out.kv_idx = in.kv_idx;
    out.self_mask = in.self_mask;
    out.cross_mask = in.cross_mask;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (!graph) return out;

    ggml_tensor * x = ggml_get_rows(ctx, w.token_embd, out.token_ids);  // [D, n]
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayerWeights & lw = w.dec_layers[l];
        const int layer = static_cast<int>(l);
        ggml_tensor * a = layer_norm(ctx, x, lw.norm_self_w, nullptr);
        // One position per sequence: the sequences stand where the rotary operation takes tokens.
        const SelfProjections p = self_projections(ctx, lw, a, out.pos_ids, h, hp.rope_theta);
        encdec_write_self_rows(ctx, graph, cache, layer, p.k, p.v, out.kv_idx);
        ggml_tensor * ks = encdec_cache_heads_batched(ctx, cache.k_self, cache.n_ctx, window, h.d, h.n, n, layer);
        ggml_tensor * vs = encdec_cache_heads_batched(ctx, cache.v_self, cache.n_ctx, window, h.d, h.n, n, layer);
        ggml_tensor * qf = ggml_reshape_2d(ctx, p.q, h.d, n);
        x = ggml_add(ctx, x, linear(ctx, lw.self_out_w, nullptr, attention_batched(ctx, qf, ks, vs, out.self_mask, h)));

        ggml_tensor * c = linear(ctx, lw.cross_q_w, nullptr, layer_norm(ctx, x, lw.norm_cross_w, nullptr));
        ggml_tensor * ck = encdec_cache_heads_batched(ctx, cache.k_cross, T_max, T_max, h.d, h.n, n, layer);
        ggml_tensor * cv = encdec_cache_heads_batched(ctx, cache.v_cross, T_max, T_max, h.d, h.n, n, layer);
        x = ggml_add(ctx, x,
                     linear(ctx, lw.cross_out_w, nullptr, attention_batched(ctx, c, ck, cv, out.cross_mask, h)));
        x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, lw.norm_ffn_w, nullptr), lw));
    }
    out.argmax = name_tensor(ggml_argmax(ctx, head(ctx, w, x)), "step.argmax");
    ggml_set_output(out.argmax);
    ggml_build_forward_expand(graph, out.argmax);
    out.graph = graph;
    return out;
}

}  // namespace sornak::moonshine
