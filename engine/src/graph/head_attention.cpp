#include "graph/head_attention.h"

namespace sornak {

ggml_tensor * head_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * key_mask, float scale, bool flash) {
    const int64_t width = q->ne[0] * q->ne[1], t = q->ne[2], b = q->ne[3];
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // (dk, T, H, B)
    ggml_tensor * kp = ggml_permute(ctx, k, 0, 2, 1, 3);
    ggml_tensor * vp = ggml_permute(ctx, v, 0, 2, 1, 3);
    if (flash && !key_mask) {
        ggml_tensor * out = ggml_flash_attn_ext(ctx, qp, kp, vp, nullptr, scale, 0.0f, 0.0f);  // (dk, H, T, B)
        ggml_prec_set_acc(out, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, out, width, t, b);
    }
    ggml_tensor * scores = ggml_mul_mat(ctx, kp, qp);  // (T_k, T_q, H, B)
    if (key_mask) scores = ggml_add(ctx, scores, key_mask);
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vp, 1, 0, 2, 3));  // (T_k, dk, H, B)
    ggml_tensor * out = ggml_mul_mat(ctx, vt, scores);                     // (dk, T_q, H, B)
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // (dk, H, T_q, B)
    return ggml_reshape_3d(ctx, out, width, t, b);
}

}  // namespace sornak
