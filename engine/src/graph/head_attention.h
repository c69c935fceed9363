// Scaled dot-product self-attention of many heads at once, in its flash form or as explicit
// scores with an additive key mask.
#pragma once

#include <ggml.h>

namespace sornak {

// q, k, v (dk, H, T, B) (views allowed) → (dk × H, T, B): per head softmax(scale × K · q) applied
// to V. With `flash` and no key mask, ggml's flash attention (accumulated in F32); otherwise the
// scores K · q plus `key_mask` when given (F32 (T, 1, 1, B) of 0 or kKeyMaskPadding, broadcast
// over queries and heads), a softmax with the scale and the weighted sum of V.
ggml_tensor * head_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * key_mask, float scale, bool flash);

}  // namespace sornak
