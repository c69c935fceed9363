/*
 * Describes moonshine's computation as ggml graphs; nothing is computed here. The encoder graph is
 * built in place: raw samples pass through three strided convolutions that shorten time, then
 * through the transformer layers and a final norm. The decoder graphs come from shared
 * encoder-decoder builders, which see the moonshine weights and sizes through a DecoderView.
 * encoder_frames predicts the encoder's output length, and the builder uses it to size the
 * position input before any convolution exists. Callers allocate the graphs and fill their inputs
 * afterwards.
 */
#include "arch/moonshine/graphs.h"

#include "moonshine/graph_parts.h"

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

// Upper limit on the graph's nodes. ggml aborts when a graph outgrows it, so added layers or
// operations must still fit.
constexpr int kEncoderNodes = 8192;

Heads encoder_heads(const MoonshineHParams & hp) {
    return make_heads(hp.enc_d_model, hp.enc_n_heads, hp.pad_head_dim_to, hp.partial_rotary_factor);
}

// x has time first and channels second. Reshaping the bias from [C] to [1, C] makes ggml_add
// repeat it over time; unshaped, its C values would be matched against the frames.
ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) {
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

// Takes and returns [D, T]. Each half normalises its input first and adds its result to the
// unnormalised x, so the width must not change across the layer.
ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions,
                            const EncoderLayerWeights & lw, const MoonshineHParams & hp, bool flash) {
    const Heads h = encoder_heads(hp);
    const int64_t n = x->ne[1];
    ggml_tensor * a = layer_norm(ctx, x, lw.norm_attn_w, nullptr);
    // Splits a projection into [head size, heads, frames], the layout that the rotation and the
    // attention share.
    auto project = [&](ggml_tensor * weight) {
        return ggml_reshape_3d(ctx, linear(ctx, weight, nullptr, a), h.hd, h.n, n);
    };
    // Position enters through queries and keys only; the values go into the attention unrotated.
    ggml_tensor * q = rotate(ctx, project(lw.q_w), positions, h, hp.rope_theta);
    ggml_tensor * k = rotate(ctx, project(lw.k_w), positions, h, hp.rope_theta);
    x = ggml_add(
        ctx, x,
        linear(ctx, lw.out_w, nullptr, encdec_attend(ctx, q, k, project(lw.v_w), nullptr, h.scale, flash, h.padded)));
    ggml_tensor * f = linear(ctx, lw.fc1_w, lw.fc1_b, layer_norm(ctx, x, lw.norm_ffn_w, nullptr));
    return ggml_add(ctx, x, linear(ctx, lw.fc2_w, lw.fc2_b, ggml_gelu_erf(ctx, f)));
}

}  // namespace

// Applies the length rule of an unpadded convolution three times. With kernels 127, 7, 3 and
// strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames. Returns 0 for a malformed
// configuration, too little audio or a count beyond int32.
int encoder_frames(const MoonshineHParams & hp, int64_t n_samples) {
    if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
    int64_t t = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
        // The length test must come before the division, which truncates towards zero: t = 5, k =
        // 7, s = 3 would give -2 / 3 + 1 = 1, a frame that doesn't exist.
        if (k < 1 || s < 1 || t < k) return 0;
        t = (t - k) / s + 1;
    }
    return t > INT32_MAX ? 0 : static_cast<int>(t);
}

// On failure the returned graph has no output set, as output and t_enc are filled in only at the
// end.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash) {
    EncoderGraph out;
    if (!ctx || n_samples <= 0) {
        log_message(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                    n_samples);
        return out;
    }
    // Must agree with the convolutions below, which use the same kernels and strides without
    // padding; otherwise the positions would not match the frames.
    const int t_enc = encoder_frames(hp, n_samples);
    if (t_enc <= 0) {
        log_message(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return out;
    }
    const std::vector<int32_t> & s = hp.conv_strides;
    out.audio_in = new_input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples);
    out.pos_ids = new_input(ctx, GGML_TYPE_I32, "enc.pos_ids", t_enc);
    ggml_tensor * x = ggml_reshape_3d(ctx, out.audio_in, n_samples, 1, 1);
    x = ggml_tanh(ctx, conv1d_im2col(ctx, w.conv0_w, x, s[0], 0, 1));  // [T1, c0, 1]
    out.conv1_out = tap(x, "enc.conv1.out");
    // ggml forms groups along the third dimension, which is 1 here, so the statistics span all
    // channels and frames of the clip. Padding the audio would therefore change the values of its
    // real frames.
    x = ggml_group_norm(ctx, x, hp.groupnorm_groups, hp.groupnorm_eps);
    // ggml's normalisation has no learned parameters, so the file's scale and bias are applied as
    // a separate step.
    x = scale_shift(ctx, x, w.conv_norm_w, w.conv_norm_b);
    out.groupnorm_out = tap(x, "enc.groupnorm.out");
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv1_w, x, s[1], 0, 1), w.conv1_b));
    out.conv2_out = tap(x, "enc.conv2.out");
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, conv1d_im2col(ctx, w.conv2_w, x, s[2], 0, 1), w.conv2_b));
    out.conv3_out = tap(x, "enc.conv3.out");                                               // [T_enc, D, 1]
    // The convolutions keep time fastest, but the layers need D fastest. ggml_transpose only swaps
    // strides, so ggml_cont is needed to lay the data out contiguously.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [D, T_enc]
    char name[64];
    for (size_t l = 0; l < w.enc_layers.size(); ++l) {
        x = encoder_layer(ctx, x, out.pos_ids, w.enc_layers[l], hp, flash);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        out.block_outs.push_back(tap(x, name));
    }
    x = tap(layer_norm(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
    // Keeps the allocator from reusing this tensor's memory before the result has been read.
    ggml_set_output(x);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moonshine encoder: ggml_new_graph_custom failed");
        return out;
    }
    // Adds x and everything it depends on, so operations that don't lead to x would be left out.
    ggml_build_forward_expand(out.graph, x);
    out.output = x;
    out.t_enc = t_enc;
    return out;
}

// The single mapping from moonshine to the shared decoder code, used by all five builders below so
// that they agree on sizes and rotary settings. The view points into w, which must outlive it.
DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp) {
    DecoderView v;
    v.owner = "moonshine";
    v.cross_input = "dec.encoder_out";
    v.token_embd = w.token_embd;
    v.final_norm = w.dec_final_norm_w;
    v.head = w.token_embd;  // tied
    v.layers = &w.dec_layers;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    v.pad_head_dim_to = hp.pad_head_dim_to;
    v.partial_rotary_factor = hp.partial_rotary_factor;
    v.rope_theta = hp.rope_theta;
    return v;
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc) {
    return decoder_cross_kv_graph(ctx, decoder_view(w, hp), cache, T_enc);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int T_max, int n) {
    return decoder_cross_kv_graph_batched(ctx, decoder_view(w, hp), cache, T_max, n);
}

// Like the other decoder wrappers, adds only the view; the graph's shape is decided by the shared
// builder.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n_tokens, int n_past, int T_enc,
                                    bool want_argmax, bool flash) {
    return decoder_graph_kv(ctx, decoder_view(w, hp), cache, n_tokens, n_past, T_enc, want_argmax, flash);
}

StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int window, int T_enc, bool flash) {
    return decoder_step_graph(ctx, decoder_view(w, hp), cache, window, T_enc, flash);
}

// window, T_max and n are all ints passed by position, so a swapped pair would still compile.
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int window, int T_max, int n, bool flash) {
    return decoder_step_graph_batched(ctx, decoder_view(w, hp), cache, window, T_max, n, flash);
}

}  // namespace sornak::moonshine
