// The diarizer's head graph: the encoder projection, the post-norm transformer layers and the
// sigmoid speaker-activity head. Shapes in ggml order (ne0 fastest).
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/sortformer/hparams.h"
#include "arch/sortformer/weights.h"

namespace sornak::sortformer {

// One post-norm layer over x [H, T]: unmasked multi-head self-attention, then a ReLU
// feed-forward, each followed by a residual and a layer norm (eps 1e-5).
ggml_tensor * transformer_layer(ggml_context * ctx, const TransformerLayerWeights & w, ggml_tensor * x, int32_t h,
                                int32_t n_heads, int32_t t);

// Intermediate tensors of speaker_probs, for dumps.
struct HeadTaps {
    ggml_tensor * projection = nullptr;   // [H, N]
    ggml_tensor * transformer = nullptr;  // [H, N], after the last layer
};

// Encoder frames x [D, N] → speaker-activity probabilities [S, N]: projection, every transformer
// layer, then ReLU, fc1, ReLU, the single-speaker head and a sigmoid.
ggml_tensor * speaker_probs(ggml_context * ctx, const SortformerHeadWeights & w, const SortformerHparams & hp,
                            ggml_tensor * x, HeadTaps * taps = nullptr);

}  // namespace sornak::sortformer
