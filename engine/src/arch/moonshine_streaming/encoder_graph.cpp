/*
 * Builds the graphs that turn audio samples into the frames the decoder attends to. The encoder
 * graph cuts the samples into frames, normalises and compresses them, shortens the sequence about
 * fourfold with two causal convolutions and runs the attention layers under masks. The adapter
 * graph adds position embeddings to the encoder's output and, if the model has a projection, maps
 * it to the decoder's width. Building only lays out tensors: the caller must then fill the audio,
 * one mask per layer and the position ids. A null graph in the returned struct means failure.
 */
#include "arch/moonshine_streaming/encoder_graph.h"

#include "moonshine/graph_parts.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/log.h"
#include "debug/dump.h"
#include "graph/convolution.h"
#include "graph/encdec_attention.h"
#include "graph/helpers.h"

namespace sornak::moonshine_streaming {
namespace {

using moonshine::tap;

constexpr int kEncoderNodes = 8192;
constexpr int kAdapterNodes = 4096;
constexpr int kKernel = 5;  // both convolutions; causal: kKernel − 1 zero frames in front

// x [L, C] time-major: causal strided convolution, + bias per output channel.
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * bias, ggml_tensor * x) {
    // Padding only in front keeps the convolution causal: with stride 2, output t sees inputs up
    // to 2t and none later. The length becomes half, rounded up, so 7 frames give (7 + 4 - 5) / 2
    // + 1 = 4, the rounding encoder_frames repeats.
    x = ggml_pad_ext(ctx, x, kKernel - 1, 0, 0, 0, 0, 0, 0, 0);
    x = conv1d_im2col(ctx, kernel, x, 2, 0, 1);
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    // As [1, C] the bias broadcasts over time, one value per channel.
    return ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

// A time-major [L, C] activation as a named frame-major [C, L] copy, made only while dumping.
ggml_tensor * frame_major_tap(ggml_context * ctx, ggml_tensor * x, const char * name) {
    // Null when not dumping; build_encoder_graph tests for that before expanding the copy.
    if (!dump_enabled()) return nullptr;
    return tap(ggml_cont(ctx, ggml_transpose(ctx, x)), name);
}

// A pre-norm layer: attention and feed-forward each read a normalised copy, and their results are
// added to the unnormalised x.
ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const EncoderBlock & lw,
                            const HParams & hp, bool flash) {
    // No rotation here: positions enter through the adapter.
    const moonshine::Heads heads =
        moonshine::make_heads(hp.enc_n_heads * hp.enc_head_dim, hp.enc_n_heads, hp.pad_head_dim_to, 1.0f);
    const int64_t n = x->ne[1];
    ggml_tensor * h = layer_norm(ctx, x, lw.norm_attn_w, nullptr);
    auto project = [&](ggml_tensor * weight) {
        return ggml_reshape_3d(ctx, linear(ctx, weight, nullptr, h), heads.hd, heads.n, n);
    };
    // The mask input is F32 so the host can fill it with plain floats; ggml's flash attention
    // expects F16, hence the cast.
    ggml_tensor * a = encdec_attend(ctx, project(lw.q_w), project(lw.k_w), project(lw.v_w),
                                    ggml_cast(ctx, mask, GGML_TYPE_F16), heads.scale, flash, heads.padded);
    x = ggml_add(ctx, x, linear(ctx, lw.out_w, nullptr, a));
    ggml_tensor * f = linear(ctx, lw.fc1_w, lw.fc1_b, layer_norm(ctx, x, lw.norm_ffn_w, nullptr));
    return ggml_add(ctx, x, linear(ctx, lw.fc2_w, lw.fc2_b, ggml_gelu_erf(ctx, f)));
}

}  // namespace

// Encoder length for a sample count: whole frames, halved twice with rounding up. With frame_len
// 80, 400 samples are 5 frames, then 3, then 2. Returns 0 for input shorter than a frame and for a
// length that does not fit an int.
int encoder_frames(const HParams & hp, int64_t n_samples) {
    if (hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
    const int64_t frames = n_samples / hp.frame_len;
    const int64_t t = (((frames + 1) >> 1) + 1) >> 1;
    return t > std::numeric_limits<int>::max() ? 0 : static_cast<int>(t);
}

// Row i is the attending frame and column j the one attended to; 0 lets a pair through and minus
// infinity removes it in the softmax. The left width counts the frame itself, while the right one
// is exclusive: with left 3 and right 2, frame 5 sees frames 3 to 6. Time and memory grow with T
// squared.
void build_swa_mask(int T, int left, int right, std::vector<float> * out) {
    out->assign(static_cast<size_t>(T) * static_cast<size_t>(T), -INFINITY);
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
            const int back = i - j;
            if ((back >= 0 && back < left) || (back < 0 && -back < right))
                (*out)[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] = 0.0f;
        }
    }
}

// Up to 8 layers all are dumped, beyond that the first, the last and those nearest the quarter
// points. For 12 layers, last is 11 and the points 2.75, 5.5 and 8.25 round to 3, 6 and 8 (ties go
// to even), so layers 0, 3, 6, 8 and 11 are chosen.
bool dump_block_selected(int layer, int n_layers) {
    if (n_layers <= 8) return true;
    const double last = n_layers - 1;
    for (const double at :
         {0.0, last, std::nearbyint(last / 4), std::nearbyint(last / 2), std::nearbyint(3 * last / 4)})
        if (layer == static_cast<int>(at)) return true;
    return false;
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n, bool flash) {
    EncoderGraph out;
    if (!ctx || n < 1) {
        log_message(kLogError, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                    static_cast<void *>(ctx), n);
        return out;
    }
    if (n < hp.frame_len) {
        log_message(kLogError, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n);
        return out;
    }
    // The reshape into frames below needs an exact multiple: with frame_len 80, 200 samples are
    // refused and 240 make 3 frames.
    if (n % hp.frame_len != 0) {
        log_message(kLogError,
                    "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                    "before calling)",
                    n, hp.frame_len);
        return out;
    }
    // The masks are sized from this number, so it must equal the length the two convolutions
    // really produce.
    const int t_enc = encoder_frames(hp, n);
    out.audio_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_name(out.audio_in, "enc.audio.in");
    ggml_set_input(out.audio_in);
    ggml_tensor * x = ggml_reshape_2d(ctx, out.audio_in, hp.frame_len, n / hp.frame_len);
    // ggml_norm works along the first dimension, so each frame is normalised by its own mean and
    // variance and no statistics pass between frames.
    x = out.cmvn_out = tap(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    // asinh(e^log_k · x), as log(z + sqrt(z² + 1)).
    ggml_tensor * z = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    x = ggml_log(ctx, ggml_add(ctx, z, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, z), 1.0f, 1.0f))));
    out.comp_out = tap(x, "enc.embedder.comp.out");
    x = out.linear_out = tap(ggml_silu(ctx, linear(ctx, w.embed_w, nullptr, x)), "enc.embedder.linear.out");
    // The convolutions run along the first dimension. A transpose is only a view, so ggml_cont
    // makes the data contiguous.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // time-major [frames, d]
    x = ggml_silu(ctx, causal_conv(ctx, w.conv1_w, w.conv1_b, x));
    out.conv1_out = frame_major_tap(ctx, x, "enc.embedder.conv1.out");
    x = causal_conv(ctx, w.conv2_w, w.conv2_b, x);
    out.conv2_out = frame_major_tap(ctx, x, "enc.embedder.conv2.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T]
    char name[64];
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", l);
        // Each layer has its own mask input, so the window widths may differ from layer to layer.
        ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t_enc, t_enc);
        ggml_set_name(mask, name);
        ggml_set_input(mask);
        out.masks.push_back(mask);
        x = encoder_layer(ctx, x, mask, w.enc_blocks[static_cast<size_t>(l)], hp, flash);
        ggml_tensor * block = nullptr;
        if (dump_block_selected(l, hp.enc_n_layers)) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", l);
            block = tap(x, name);
        }
        // Null for layers that are not selected, which keeps the index equal to the layer number.
        out.block_outs.push_back(block);
    }
    x = tap(layer_norm(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
    ggml_set_output(x);
    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        return out;
    }
    // The frame-major copies feed nothing, so only expanding them puts them in the graph.
    for (ggml_tensor * side : {out.conv1_out, out.conv2_out})
        if (side) ggml_build_forward_expand(out.graph, side);
    ggml_build_forward_expand(out.graph, x);
    out.output = x;
    out.t_enc = t_enc;
    return out;
}

AdapterGraph build_adapter_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int T) {
    AdapterGraph out;
    if (!ctx || T < 1) {
        log_message(kLogError, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
                    T);
        return out;
    }
    // Without a projection the output keeps the encoder's width, so that must already be the
    // decoder's.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_message(kLogError, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                    hp.enc_d_model, hp.dec_d_model);
        return out;
    }
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T);
    ggml_set_name(x, "adapter.encoder_in");
    ggml_set_input(x);
    out.encoder_in = x;
    // The ids come from the caller, so a slice need not start at position 0; each must be a valid
    // row of the position table.
    out.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(out.pos_ids, "adapter.pos_ids");
    ggml_set_input(out.pos_ids);
    out.pos_emb = tap(ggml_get_rows(ctx, w.pos_emb, out.pos_ids), "adapter.pos_emb");
    // Added before the projection, so the position table has the encoder's width.
    x = ggml_add(ctx, x, out.pos_emb);
    if (hp.adapter_has_proj) x = linear(ctx, w.adapter_proj, nullptr, x);
    out.output = tap(x, "adapter.out");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, kAdapterNodes, false);
    if (!out.graph) {
        log_message(kLogError, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.pos_emb);
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

}  // namespace sornak::moonshine_streaming
