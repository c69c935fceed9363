/*
 * Builds SAN-M layers as ggml graph nodes and fills a sinusoidal position table. In a layer, one
 * linear projection yields queries, keys and values side by side; views split it without copying,
 * and the values go both to the attention and to the convolutional memory, whose results are
 * summed. The encoder layers wrap this and the feed-forward in pre-norms. The position table is
 * plain computation on a vector and touches no graph.
 */
#include "graph/sanm.h"

#include <cmath>

#include "graph/convolution.h"
#include "graph/head_attention.h"
#include "graph/helpers.h"

namespace sornak {
namespace sanm {
namespace {

constexpr float kEps = 1e-12f;

// Channel third `part` (0 queries, 1 keys, 2 values) of qkv (3A, T, B), per head: (A / H, H, T, B).
ggml_tensor * head_view(ggml_context * ctx, ggml_tensor * qkv, int64_t width, int64_t heads, int part) {
    // The view keeps qkv's own strides, so a step in time skips all 3A values. With width 512 and
    // 4 heads, dh is 128 and part 2 starts at element 1024 of a frame.
    const int64_t dh = width / heads;
    const size_t es = ggml_element_size(qkv);
    return ggml_view_4d(ctx, qkv, dh, heads, qkv->ne[1], qkv->ne[2], static_cast<size_t>(dh) * es, qkv->nb[1],
                        qkv->nb[2], static_cast<size_t>(part * width) * es);
}

}  // namespace

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    return layer_norm_eps(ctx, x, weight, bias, kEps);
}

ggml_tensor * fsmn_memory(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int32_t kernel_size,
                          ggml_tensor * mask) {
    ggml_tensor * m = mask ? ggml_mul(ctx, v, mask) : v;
    m = ggml_cont(ctx, ggml_transpose(ctx, m));  // (T, A, B): each channel a sequence over time
    // The padding keeps T unchanged for odd kernels: K = 11 pads 5 on both sides, T + 10 − 10 = T.
    // An even K would return T − 1 frames and the add below would fail on the shapes.
    m = conv1d_depthwise(ctx, kernel, m, 1, (kernel_size - 1) / 2, 1);
    m = ggml_cont(ctx, ggml_transpose(ctx, m));
    // The unmasked v is added, so a frame zeroed by the mask still carries its own values through.
    return ggml_add(ctx, m, v);
}

ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                             const SanmAttnParams & p) {
    const int64_t a = p.attn_width, heads = p.n_heads;
    ggml_tensor * qkv = linear_f32_acc(ctx, w.qkv_w, w.qkv_b, x);  // (3A, T, B)
    const int64_t t = qkv->ne[1], b = qkv->ne[2];
    const size_t es = ggml_element_size(qkv);
    // The same third as head_view's part 2, but left unsplit, because the memory block works on
    // whole channels.
    ggml_tensor * v = ggml_view_3d(ctx, qkv, a, t, b, qkv->nb[1], qkv->nb[2], static_cast<size_t>(2 * a) * es);
    ggml_tensor * memory = fsmn_memory(ctx, v, w.fsmn, p.kernel_size, p.fsmn_mask);
    const float scale = 1.0f / std::sqrt(static_cast<float>(a / heads));
    ggml_tensor * attn = head_attention(ctx, head_view(ctx, qkv, a, heads, 0), head_view(ctx, qkv, a, heads, 1),
                                        head_view(ctx, qkv, a, heads, 2), p.attn_mask, scale, p.use_flash);
    return ggml_add(ctx, linear_f32_acc(ctx, w.out_w, w.out_b, attn), memory);
}

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w) {
    return linear_f32_acc(ctx, w.ff2_w, w.ff2_b, ggml_relu(ctx, linear_f32_acc(ctx, w.ff1_w, w.ff1_b, x)));
}

ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w, const SanmAttnParams & p) {
    ggml_tensor * y = ggml_add(ctx, x, self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p));
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

ggml_tensor * encoder_layer_first(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                                  const SanmAttnParams & p) {
    // The residual sum starts after the attention, since x still has the input width and cannot be
    // added to a result of width A.
    ggml_tensor * y = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p);
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

}  // namespace sanm

void sinusoidal_positions(std::vector<float> * out, int32_t d, int32_t n) {
    out->assign(d > 0 && n > 0 ? static_cast<size_t>(d) * static_cast<size_t>(n) : 0, 0.0f);
    // Widths 2 and 3 give h = 1, which would make the division by h − 1 below a division by zero.
    if (d < 4 || n <= 0) return;
    const int32_t h = d / 2;
    // For d = 4, h is 2 and inv becomes {1, 0.0001}, so row 0 holds sin 1, sin 0.0001, cos 1, cos
    // 0.0001.
    const double c = -std::log(10000.0) / (h - 1);
    std::vector<double> inv(static_cast<size_t>(h));
    for (int32_t j = 0; j < h; ++j) inv[static_cast<size_t>(j)] = std::exp(c * j);
    for (int32_t i = 0; i < n; ++i) {
        float * row = out->data() + static_cast<size_t>(i) * static_cast<size_t>(d);
        const double p = i + 1.0;
        for (int32_t j = 0; j < h; ++j) {
            row[j] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(j)]));
            row[h + j] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(j)]));
        }
    }
}

}  // namespace sornak
