/*
 * Adds one pre-norm transformer block to a ggml graph. Both attention paths end in the same [he,
 * heads, T, B] layout, so the merging of heads, output projection and feed-forward that follow are
 * shared.
 */
#include "graph/audio_encoder_block.h"

#include <cmath>

#include "graph/helpers.h"

namespace sornak {

ggml_tensor * audio_encoder_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const AudioEncoderBlock & b,
                                  int64_t heads, bool flash) {
    const int64_t d = x->ne[0], t = x->ne[1], batch = x->ne[2], he = d / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(he));
    ggml_tensor * h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    const auto split = [&](ggml_tensor * w, ggml_tensor * bias) {  // [he, T, heads, B]
        ggml_tensor * y = ggml_reshape_4d(ctx, linear(ctx, w, bias, h), he, heads, t, batch);
        y = ggml_permute(ctx, y, 0, 2, 1, 3);
        // The permute only changes strides; the copy makes the data contiguous for the fused
        // kernel.
        return flash ? ggml_cont(ctx, y) : y;
    };
    ggml_tensor * q = split(b.q_w, b.q_b);
    ggml_tensor * k = split(b.k_w, b.k_b);
    ggml_tensor * v = split(b.v_w, b.v_b);
    ggml_tensor * attn = nullptr;
    if (flash) {
        attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [he, heads, T, B]
        // Asks for F32 precision inside the fused attention, where half-precision sums could lose
        // accuracy.
        ggml_prec_set_acc(attn, GGML_PREC_F32);
    } else {
        // Keys lie along the first dimension, the one soft-max normalises, so each query's weights
        // sum to 1.
        ggml_tensor * scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, T, heads, B]
        // ggml_mul_mat contracts the first dimensions, so values need T in front to meet the
        // scores.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                        // [T, he, heads, B]
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));        // [he, heads, T, B]
    }
    attn = batch == 1 ? ggml_reshape_2d(ctx, attn, d, t) : ggml_reshape_3d(ctx, attn, d, t, batch);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attn));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = linear(ctx, b.fc2_w, b.fc2_b, ggml_gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, h)));
    return ggml_add(ctx, x, h);
}

}  // namespace sornak
