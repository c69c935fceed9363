// How the encoder-decoder graphs fill the cache (graph/encdec_kv_cache.h): the cross keys and
// values of encoder rows, the self rows of new positions (at a known position, or at the rows a
// step graph's index input names), and the inputs of the batched one-token step graph. Each
// write is expanded into the caller's graph.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "graph/encdec_kv_cache.h"

namespace sornak {

// Layer `layer`'s cross keys k_w · x + k_b and values v_w · x + v_b (biases may be null) of the
// encoder rows x [d, rows], rows being the cache's sequences × frames laid out as its slab is.
void encdec_write_cross(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer,
                        ggml_tensor * x, ggml_tensor * k_w, ggml_tensor * k_b, ggml_tensor * v_w, ggml_tensor * v_b);

// Layer `layer`'s self keys and values k, v [d, n] of sequence 0 at positions first … first + n − 1.
void encdec_write_self(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer, int first,
                       ggml_tensor * k, ggml_tensor * v);

// One new key and value row per sequence, k, v [d, B], written into sequence b's rows of layer
// `layer` at row index[b] (I64 [1, B], or [1] for one sequence): a step graph stays valid for
// every position.
void encdec_write_self_rows(ggml_context * ctx, ggml_cgraph * graph, const EncDecKvCache & cache, int layer,
                            ggml_tensor * k, ggml_tensor * v, ggml_tensor * index);

// The inputs of a batched one-token step over `window` self rows and t_max cross rows.
struct EncDecBatchedStepInputs {
    ggml_tensor * token_ids = nullptr;   // "step.token_ids" I32 [B]
    ggml_tensor * pos_ids = nullptr;     // "step.pos_ids" I32 [B]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
    ggml_tensor * self_mask = nullptr;   // "step.self_mask" F16 [window, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16 [t_max, 1, 1, B], kept for every step
};
EncDecBatchedStepInputs encdec_batched_step_inputs(ggml_context * ctx, int window, int t_max, int batch);

}  // namespace sornak
