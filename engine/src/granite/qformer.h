// Pieces of the granite projectors, which turn each fixed window of encoder frames into a few
// query rows: the windows themselves, the layer norm at the projector's own ε, and multi-head
// attention batched over windows without a mask.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak::granite_family {

// ggml_norm at `eps` × weight + bias.
ggml_tensor * layer_norm_eps(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias, float eps);

// frames (E, T), followed by `pad` (E, n × w − T) when given, viewed as n windows: (E, w, n).
ggml_tensor * frame_windows(ggml_context * ctx, ggml_tensor * frames, ggml_tensor * pad, int64_t w);

// q (heads × width, n_q, batch) over keys and values (heads × width, n_k, batch): per head and batch
// softmax(kᵀq / √width) applied to v, as (heads × width, n_q, batch).
ggml_tensor * qformer_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int64_t heads,
                                int64_t width);

}  // namespace sornak::granite_family
