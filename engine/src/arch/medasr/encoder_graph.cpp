/*
 * Describes the encoder as ggml operations in a caller's context; nothing is computed here, and
 * the inputs hold no values until the graph has been allocated and they are uploaded. Builder
 * supplies the repeated pieces, and build_encoder_graph chains them, each layer reading the tensor
 * the one before it returned. The context should be sized with encoder_context_bytes for the same
 * hyper-parameters. Failures come back as null members of the result, not as a status, so the
 * caller has to test the pointers before using them.
 */
#include "arch/medasr/encoder_graph.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"
#include "graph/conformer.h"
#include "graph/convolution.h"
#include "graph/head_attention.h"
#include "graph/helpers.h"
#include "graph/rotary.h"

namespace sornak::medasr {
namespace {

// A generous bound on the tensors one layer adds (about 80 in practice), and on the rest.
constexpr size_t kTensorsPerLayer = 192;
constexpr size_t kTensorsOutsideLayers = 256;
constexpr size_t kMinContextBytes = size_t{4} << 20;

// Short-lived helper for one build: it keeps a reference to the hyper-parameters, so they must
// outlive it. Its methods only append tensors to the context.
struct Builder {
    ggml_context * ctx;
    const MedAsrHparams & hp;

    // Returns its argument, so a tap can wrap an expression without changing the data flow.
    ggml_tensor * tap(ggml_tensor * t, const std::string & name) const {
        name_tensor(t, name.c_str());
        dump_mark_output(t);
        return t;
    }
    // ggml_norm works along the first dimension, so the channels must come first in x. There is a
    // learned scale but no bias.
    ggml_tensor * norm(ggml_tensor * x, ggml_tensor * weight) const {
        return ggml_mul(ctx, ggml_norm(ctx, x, hp.layer_norm_eps), weight);
    }
    // A weight of exactly 1 adds no node to the graph.
    ggml_tensor * weighted(ggml_tensor * x, float w) const { return w == 1.0f ? x : ggml_scale(ctx, x, w); }
    // w0 · x + w1 · f.
    ggml_tensor * residual(ggml_tensor * x, ggml_tensor * f, float w0, float w1) const {
        return ggml_add(ctx, weighted(x, w0), weighted(f, w1));
    }
    // Adds a per-channel bias to time-major (T, C, B).
    ggml_tensor * channel_bias(ggml_tensor * y, ggml_tensor * bias) const {
        // The bias of C values becomes (1, C), which ggml_add repeats over time and batch; without
        // the reshape its values would line up with the time axis.
        return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, ggml_nelements(bias)));
    }
    // The normalisation is applied only to the branch: the residual sum takes x as it came in.
    ggml_tensor * feed_forward(ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * up, ggml_tensor * down) const {
        ggml_tensor * h = ggml_silu(ctx, mul_mat_f32_acc(ctx, up, norm(x, norm_w)));
        return residual(x, mul_mat_f32_acc(ctx, down, h), hp.ff_residual_w0, hp.ff_residual_w1);
    }

    // mel (n_mels, T, B) → (D, T_enc, B).
    ggml_tensor * subsampling(const MedAsrWeights & w, ggml_tensor * mel) const {
        ggml_tensor * h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32_acc(ctx, w.dense0_w, mel), w.dense0_b));
        // The convolutions run along the first dimension, so time is moved there and moved back
        // after them. ggml_transpose only makes a view with swapped strides; ggml_cont writes it
        // out contiguously.
        h = ggml_cont(ctx, ggml_transpose(ctx, h));  // (T, D, B)
        h = ggml_relu(ctx, channel_bias(conv1d_im2col(ctx, w.conv0_w, h, kConvStride, 0, 1), w.conv0_b));
        h = ggml_relu(ctx, channel_bias(conv1d_im2col(ctx, w.conv1_w, h, kConvStride, 0, 1), w.conv1_b));
        h = ggml_cont(ctx, ggml_transpose(ctx, h));  // (C, T_enc, B)
        ggml_tensor * dense1 = w.dense1_w;
        // A weight in any other type, such as a quantised one, is expanded to F32 by a node of the
        // graph, so the cast is done again on each run.
        if (dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16)
            dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
        return ggml_add(ctx, mul_mat_f32_acc(ctx, dense1, h), w.dense1_b);
    }

    // Rotary multi-head self-attention of the normalised a (D, T, B).
    ggml_tensor * attention(const EncoderLayer & w, ggml_tensor * a, ggml_tensor * positions, ggml_tensor * key_mask,
                            bool flash) const {
        // With hidden 512 and 8 heads, d is 64 and the scale below is 1/8. The division is exact
        // because load_hparams refuses a hidden size that n_heads does not divide.
        const int64_t d = hp.hidden / hp.n_heads, t = a->ne[1], b = a->ne[2];
        const auto heads = [&](ggml_tensor * weight) {
            return ggml_reshape_4d(ctx, mul_mat_f32_acc(ctx, weight, a), d, hp.n_heads, t, b);
        };
        // Only queries and keys are rotated, since position acts through their dot product; the
        // values go in as they are.
        const auto rotated = [&](ggml_tensor * weight) {
            return rope_neox(ctx, heads(weight), positions, static_cast<int>(d), hp.max_pos_emb, hp.rope_theta);
        };
        const float scale = 1.0f / std::sqrt(static_cast<float>(d));
        ggml_tensor * out =
            head_attention(ctx, rotated(w.attn_q), rotated(w.attn_k), heads(w.attn_v), key_mask, scale, flash);
        return mul_mat_f32_acc(ctx, w.attn_o, out);
    }
};

}  // namespace

size_t encoder_context_bytes(const MedAsrHparams & hp) {
    // A negative layer count is raised to 0 before the cast, which would otherwise wrap to a huge
    // size. With 17 layers the bound is 256 + 17 × 192 = 3520 tensors and the graph keeps its 8192
    // nodes; from 42 layers on (8320) the tensor bound takes over.
    const size_t tensors = kTensorsOutsideLayers + kTensorsPerLayer * static_cast<size_t>(std::max(hp.n_layers, 0));
    const size_t nodes = std::max(kEncoderGraphNodes, tensors);
    return std::max(kMinContextBytes, tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false));
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHparams & hp, int32_t t,
                                 const char * backend_name, int32_t batch, bool lengths_differ) {
    EncoderGraph g;
    if (!ctx || t <= 0 || batch < 1) {
        log_message(kLogError, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx), t);
        return g;
    }
    const int32_t t_enc = encoder_frame_count(hp, t);
    // Checked before any tensor is made, because the convolutions need at least one output frame.
    if (t_enc < 1) {
        log_message(kLogError, "medasr encoder: %d mel frames give no encoder frame", t);
        return g;
    }
    const Builder bld{ctx, hp};
    const int64_t d = hp.hidden;

    // Input and subsampling.
    g.mel_in = new_input(ctx, GGML_TYPE_F32, "mel.in", hp.n_mels, t, 1, batch);
    ggml_tensor * x = bld.subsampling(w, ggml_reshape_3d(ctx, g.mel_in, hp.n_mels, t, batch));
    g.subsampling_out = bld.tap(x, "enc.subsampling.out");
    // Taken from the built tensor, so the positions and masks below match the length the layers
    // really see.
    g.t_enc = static_cast<int32_t>(x->ne[1]);

    // The remaining inputs: positions, pad masks when a batch's lengths differ, and each layer's
    // folded batch norm.
    g.positions = new_input(ctx, GGML_TYPE_I32, "enc.positions", g.t_enc);
    // Equal lengths need no mask, which leaves both pointers null and flash attention available.
    // When the masks do exist, upload_encoder_inputs does not fill them, so the batched caller
    // must do so before computing.
    if (batch > 1 && lengths_differ) {
        g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", g.t_enc, 1, 1, batch);
        g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", g.t_enc, 1, batch, 1);
    }
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const std::string p = "enc.block." + std::to_string(l) + ".conv_bn.";
        g.bn_scale.push_back(new_input(ctx, GGML_TYPE_F32, (p + "scale").c_str(), d));
        g.bn_shift.push_back(new_input(ctx, GGML_TYPE_F32, (p + "bias").c_str(), d));
    }

    // Flash attention unless the environment turns it off; a padded batch's key mask takes the plain
    // form.
    bool flash = true, unused = true;
    apply_flash_env(&flash, &unused);
    g.flash = flash && !g.attn_pad_mask;

    ConformerAttnOptions conv;
    conv.d_model = hp.hidden;
    conv.n_heads = hp.n_heads;
    conv.conv_kernel = hp.conv_kernel;
    conv.conv_paths.direct_pointwise = use_direct_pointwise(backend_name);
    conv.conv_paths.direct_depthwise = true;
    // The two sides add up to conv_kernel − 1, which keeps the frame count unchanged for the
    // residual sum. An odd kernel of 31 gives 15 and 15; an even one of 32 gives 15 and 16, the
    // extra frame on the right.
    conv.conv_context_left = (hp.conv_kernel - 1) / 2;
    conv.conv_context_right = hp.conv_kernel - 1 - conv.conv_context_left;
    conv.conv_pad_mask = g.conv_pad_mask;

    // The layers.
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const EncoderLayer & lw = w.layers[l];
        const bool first = l == 0;
        // Passes y through, and records a tap only for layer 0, so the post_* members stay null in
        // a model without layers.
        const auto stage = [&](ggml_tensor * y, ggml_tensor ** slot, const char * name) {
            if (first) *slot = bld.tap(y, std::string("enc.block.0.") + name);
            return y;
        };
        x = stage(bld.feed_forward(x, lw.norm_ff1, lw.ff1_up, lw.ff1_down), &g.post_ff1, "post_ff1");
        // The attention branch is added unweighted, unlike the feed-forward and convolution
        // branches, which use the configured residual weights.
        x = ggml_add(ctx, x, bld.attention(lw, bld.norm(x, lw.norm_attn), g.positions, g.attn_pad_mask, g.flash));
        x = stage(x, &g.post_attn, "post_attn");
        ConformerBlockWeights cw;
        cw.pointwise1_w = lw.conv_pointwise1;
        cw.depthwise_w = lw.conv_depthwise;
        cw.pointwise2_w = lw.conv_pointwise2;
        cw.bn_scale = g.bn_scale[l];
        cw.bn_shift = g.bn_shift[l];
        ggml_tensor * c = conformer::conv_module(ctx, bld.norm(x, lw.norm_conv), cw, conv);
        x = stage(bld.residual(x, c, hp.conv_residual_w0, hp.conv_residual_w1), &g.post_conv, "post_conv");
        x = stage(bld.feed_forward(x, lw.norm_ff2, lw.ff2_up, lw.ff2_down), &g.post_ff2, "post_ff2");
        // This normalised tensor is also what the next layer reads, not just a dump value.
        x = bld.tap(bld.norm(x, lw.norm_post), "enc.block." + std::to_string(l) + ".out");
        g.block_out.push_back(x);
    }

    // Output norm and CTC projection.
    g.out_norm_out = bld.tap(bld.norm(x, w.out_norm), "enc.out_norm.out");
    // The reshape only relabels the dimensions: ctc_w must hold exactly D × V elements or ggml
    // asserts.
    ggml_tensor * proj = ggml_reshape_2d(ctx, w.ctc_w, d, hp.vocab_size);
    g.logits_raw =
        name_tensor(ggml_add(ctx, mul_mat_f32_acc(ctx, proj, g.out_norm_out), w.ctc_b), "enc.ctc_logits.raw");
    g.logits = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw)), "enc.ctc_logits");
    // Marking both as outputs keeps the allocator from reusing their memory, so they can still be
    // read after the compute.
    ggml_set_output(g.logits_raw);
    ggml_set_output(g.logits);
    g.output = g.logits_raw;

    // The graph, sized to the tensors it holds, if the context has room for it.
    const size_t nodes = std::max(kEncoderGraphNodes, graph_tensor_count({g.logits_raw, g.logits}));
    // Room is tested beforehand so that a context that is too small ends in a null graph here and
    // not in a failure inside ggml.
    if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(nodes, false)) {
        log_message(kLogError, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    g.graph = ggml_new_graph_custom(ctx, nodes, false);
    ggml_build_forward_expand(g.graph, g.logits_raw);
    // logits is computed from logits_raw, so expanding the raw tensor alone would leave the
    // transposed copy out of the graph.
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace sornak::medasr
