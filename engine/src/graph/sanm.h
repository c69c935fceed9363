// SAN-M encoder layers: self-attention whose value path also feeds an FSMN memory block (a
// depthwise convolution over time added back to the values and to the attention output), with
// pre-norm LayerNorms of epsilon 1e-12 and a ReLU feed-forward; and the sinusoidal position table
// these encoders add to their input. Builders only add nodes to the caller's context. Hidden
// states are (d, T, B) in ggml order (ne0 fastest).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace sornak {

// One layer's tensors. Linear weights are (in, out); the norm biases may be null.
struct SanmLayerWeights {
    ggml_tensor * norm1_w = nullptr;  // (d_in)
    ggml_tensor * norm1_b = nullptr;
    ggml_tensor * qkv_w = nullptr;  // (d_in, 3A): queries, keys, values
    ggml_tensor * qkv_b = nullptr;  // (3A)
    ggml_tensor * out_w = nullptr;  // (A, d_out)
    ggml_tensor * out_b = nullptr;
    ggml_tensor * fsmn = nullptr;     // K taps per channel, K fastest: (K, 1, A)
    ggml_tensor * norm2_w = nullptr;  // (A)
    ggml_tensor * norm2_b = nullptr;
    ggml_tensor * ff1_w = nullptr;  // (A, F)
    ggml_tensor * ff1_b = nullptr;
    ggml_tensor * ff2_w = nullptr;  // (F, A)
    ggml_tensor * ff2_b = nullptr;
};

struct SanmAttnParams {
    int32_t n_heads = 1;
    int32_t attn_width = 0;             // A; a head is A / n_heads wide
    int32_t kernel_size = 1;            // K, odd
    ggml_tensor * attn_mask = nullptr;  // added to the scores: broadcastable to (T, T, n_heads, B)
    ggml_tensor * fsmn_mask = nullptr;  // multiplies the values before the FSMN: broadcastable to (A, T, B)
    bool use_flash = false;             // taken only without an attention mask
};

namespace sanm {

// ggml_norm(x, 1e-12) × weight (+ bias).
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// conv(v × mask) + v: the depthwise convolution over time with (K − 1) / 2 zero frames on each
// side, of v (A, T, B) times the mask when given. (A, T, B).
ggml_tensor * fsmn_memory(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int32_t kernel_size,
                          ggml_tensor * mask);

// Multi-head attention over the fused projection of x (d_in, T, B), plus the FSMN memory of its
// values, after the output projection. (A, T, B).
ggml_tensor * self_attention(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w, const SanmAttnParams & p);

// weight 2 · ReLU(weight 1 · x + bias 1) + bias 2.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w);

// y = x + attention(LN1(x)); y + feed_forward(LN2(y)). (d, T, B) with d = A.
ggml_tensor * encoder_layer(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w, const SanmAttnParams & p);

// The first layer, whose input width differs from A: no residual around the attention. (A, T, B).
ggml_tensor * encoder_layer_first(ggml_context * ctx, ggml_tensor * x, const SanmLayerWeights & w,
                                  const SanmAttnParams & p);

}  // namespace sanm

// n rows of d floats, row-major, positions counted from 1: with h = d / 2, row i holds
// sin((i + 1) × inv_j) at column j and the cosine at column h + j, inv_j = exp(−ln(10000) j /
// (h − 1)), in double precision; an odd width leaves its last column 0. All zeros when d < 4 or
// n ≤ 0.
void sinusoidal_positions(std::vector<float> * out, int32_t d, int32_t n);

}  // namespace sornak
