// The graphs of the moonshine decoder (pre-norm layers with partial rotary self-attention over the
// cache, cross-attention over the encoder's cross rows and a gated feed-forward layer), which the
// streaming architecture's decoder shares: the cross key/value fill, the decoder over a few
// tokens and the one-token step graphs. Builders only describe a graph in the caller's
// no-allocation context; one that cannot build returns a record without a graph (after logging
// why, where it says).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/encdec_kv_cache.h"
#include "moonshine/graph_parts.h"
#include "moonshine/layer_weights.h"

namespace sornak::moonshine {

// What the builders read of a model: its decoder weights and geometry, the name its messages
// start with and the name of the encoder rows' input.
struct DecoderView {
    const char * owner = "";
    const char * cross_input = "";
    ggml_tensor * token_embd = nullptr;  // [D, V]
    ggml_tensor * final_norm = nullptr;  // [D]
    ggml_tensor * head = nullptr;        // [D, V]: the output projection (the embedding when tied)
    const std::vector<DecoderLayerWeights> * layers = nullptr;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t pad_head_dim_to = 0;
    float partial_rotary_factor = 1.0f;
    float rope_theta = 10000.0f;
    // Whether block `layer` of n is named "dec.block.<layer>.out" for dumps; null: every block.
    bool (*dump_block)(int layer, int n_layers) = nullptr;
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // cross_input F32 [D, T_enc] (batched: "dec.encoder_out" [D, T_max, n])
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [T]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [T]
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + T, T]; T ≥ 2 only
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;  // "dec.block.%d.out"; null for a block not named
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;  // [V, T]
    ggml_tensor * logits = nullptr;      // "dec.logits": log-probabilities [V, T], or the last row's raw logits
    ggml_tensor * argmax = nullptr;      // "dec.argmax" I32 [1], when asked for
    ggml_cgraph * graph = nullptr;
};

// One token over a fixed window of self rows: the row written and the rows seen come from the
// inputs, so one graph serves a whole decode.
struct StepGraph {
    ggml_tensor * token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor * pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [window, 1]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1]
    int window = 0;
    ggml_cgraph * graph = nullptr;
};

// One token for each of n sequences; flash attention only.
struct BatchedStepGraph {
    ggml_tensor * token_ids = nullptr;   // "step.token_ids" I32 [n]
    ggml_tensor * pos_ids = nullptr;     // "step.pos_ids" I32 [n]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1, n]
    ggml_tensor * self_mask = nullptr;   // "step.self_mask" F16 [window, 1, 1, n]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, n]
    ggml_tensor * argmax = nullptr;      // "step.argmax" I32 [n]
    ggml_cgraph * graph = nullptr;
};

CrossKvGraph decoder_cross_kv_graph(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int T_enc);
// n sequences of T_max frames each; builds nothing, silently, for non-positive sizes.
CrossKvGraph decoder_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache,
                                            int T_max, int n);
// T tokens at positions n_past … n_past + T − 1 over T_enc cross rows; their keys and values are
// written into the cache.
DecoderGraph decoder_graph_kv(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int n_tokens,
                              int n_past, int T_enc, bool want_argmax, bool flash);
StepGraph decoder_step_graph(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache, int window,
                             int T_enc, bool flash);
BatchedStepGraph decoder_step_graph_batched(ggml_context * ctx, const DecoderView & v, const EncDecKvCache & cache,
                                            int window, int T_max, int n, bool flash);

// The decoder blocks both decoder graphs share. x is [D, T].
// fc2 · (value ⊙ SiLU(gate)) + bias, the fc1 output (with bias) being the value half, then the gate half.
ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayerWeights & lw);
// Attention of the normalised x over layer `layer`'s T_enc cross rows of sequence 0, through the
// cross out weight; no mask.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const EncDecKvCache & cache,
                              const DecoderLayerWeights & lw, const DecoderView & v, int layer, int T_enc, bool flash);

}  // namespace sornak::moonshine
