// The transformer block of the whisper-style audio encoders that feed the speech-LLMs: pre-norm
// multi-head self-attention over every frame (an additive mask only to keep batch padding out),
// then a pre-norm feed-forward with the exact GELU, each with its residual.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak {

// One block's tensors, ggml order; k_b may be null (a key projection without bias).
struct AudioEncoderBlock {
    ggml_tensor * norm_attn_w = nullptr;  // [D]
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;  // [D, D]
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [D, F]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [F, D]
    ggml_tensor * fc2_b = nullptr;
};

// x [D, T] or [D, T, B] through the block: layer norms of epsilon 1e-5, `heads` heads of D /
// heads values scaled by 1 / sqrt(D / heads), `mask` ([T, T, 1, B], F16 with flash, else F32)
// or null. With `flash` the fused attention takes contiguous queries, keys and values; without,
// the full score matrix of every head is built.
ggml_tensor * audio_encoder_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const AudioEncoderBlock & b,
                                  int64_t heads, bool flash);

}  // namespace sornak
