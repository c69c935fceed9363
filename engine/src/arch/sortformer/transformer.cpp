/*
 * Builds the graph that turns encoder frames into speaker probabilities; nothing is computed here,
 * as the calls only add nodes to the caller's context. speaker_probs projects the frames to the
 * head's width, chains transformer_layer over them and finishes with the activity head.
 */
#include "arch/sortformer/transformer.h"

#include <cmath>

#include "graph/helpers.h"

namespace sornak::sortformer {
namespace {

// [H, T] → [dk, T, n_heads]
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * x, int64_t dk, int64_t n_heads, int64_t t) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, dk, n_heads, t), 0, 2, 1, 3);
}

}  // namespace

ggml_tensor * transformer_layer(ggml_context * ctx, const TransformerLayerWeights & w, ggml_tensor * x, int32_t h,
                                int32_t n_heads, int32_t t) {
    // n_heads must divide h evenly, or the reshapes into heads would not match the element count.
    const int64_t dk = h / n_heads;
    // Scaling both sides by dk^-1/4 keeps the scores' magnitude as the trained model had it.
    const float scale = 1.0f / std::pow(static_cast<float>(dk), 0.25f);
    // With dk = 16 each side is multiplied by 0.5, so their product carries 0.25, the usual 1 /
    // sqrt(dk) of attention.
    ggml_tensor * q = heads(ctx, ggml_scale(ctx, linear(ctx, w.q_w, w.q_b, x), scale), dk, n_heads, t);
    ggml_tensor * k = heads(ctx, ggml_scale(ctx, linear(ctx, w.k_w, w.k_b, x), scale), dk, n_heads, t);
    ggml_tensor * v = ggml_reshape_3d(ctx, linear(ctx, w.v_w, w.v_b, x), dk, n_heads, t);
    // The copy is needed because ggml_mul_mat does not accept a transposed first operand.
    ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, dk, n_heads]
    ggml_tensor * scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));    // [T_k, T_q, n_heads]
    ggml_tensor * context = ggml_mul_mat(ctx, v_t, scores);                // [dk, T_q, n_heads]
    context = ggml_cont_2d(ctx, ggml_permute(ctx, context, 0, 2, 1, 3), h, t);
    ggml_tensor * attn = linear(ctx, w.out_w, w.out_b, context);
    ggml_tensor * x1 = layer_norm(ctx, ggml_add(ctx, attn, x), w.norm_1_w, w.norm_1_b);
    ggml_tensor * f = linear(ctx, w.ff_out_w, w.ff_out_b, ggml_relu(ctx, linear(ctx, w.ff_in_w, w.ff_in_b, x1)));
    return layer_norm(ctx, ggml_add(ctx, f, x1), w.norm_2_w, w.norm_2_b);
}

ggml_tensor * speaker_probs(ggml_context * ctx, const SortformerHeadWeights & w, const SortformerHparams & hp,
                            ggml_tensor * x, HeadTaps * taps) {
    const int32_t t = static_cast<int32_t>(x->ne[1]);
    ggml_tensor * y = linear(ctx, w.encoder_proj_w, w.encoder_proj_b, x);
    if (taps) taps->projection = y;
    for (const TransformerLayerWeights & layer : w.layers)
        y = transformer_layer(ctx, layer, y, hp.tf_d_model, hp.tf_n_heads, t);
    if (taps) taps->transformer = y;
    y = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, ggml_relu(ctx, y)));
    // A sigmoid rates each speaker independently, so a frame's probabilities need not sum to 1:
    // overlapping speakers can all be high, and silence can leave all of them low.
    return ggml_sigmoid(ctx, linear(ctx, w.single_spk_head_w, w.single_spk_head_b, y));
}

}  // namespace sornak::sortformer
