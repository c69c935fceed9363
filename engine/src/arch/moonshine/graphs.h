// The moonshine graphs: the encoder over raw samples, the cross keys and values of its output, the
// decoder over a few tokens, and the one-token step graphs (single and batched) that serve every
// step of a decode. Builders only describe a graph in the caller's no-allocation context; a
// builder that cannot build returns a record without a graph (after logging why, where it says).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine/hparams.h"
#include "arch/moonshine/kv_cache.h"
#include "arch/moonshine/weights.h"

namespace sornak::moonshine {

// Encoder frames of n_samples after the three unpadded convolutions; 0 when the audio is too short.
int encoder_frames(const MoonshineHParams & hp, int64_t n_samples);

struct EncoderGraph {
    ggml_tensor * audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor * pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]: 0 … T_enc − 1
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * groupnorm_out = nullptr;
    ggml_tensor * conv2_out = nullptr;
    ggml_tensor * conv3_out = nullptr;
    std::vector<ggml_tensor *> block_outs;  // "enc.block.%d.out"
    ggml_tensor * output = nullptr;         // "enc.final" [D, T_enc]
    int t_enc = 0;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash);

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out" F32 [D, T_enc] (batched: [D, T_max, n])
    ggml_cgraph * graph = nullptr;
};

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc);
// n sequences of T_max frames each; builds nothing, silently, for non-positive sizes.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int T_max, int n);

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [T]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [T]
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + T, T]; T ≥ 2 only
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;  // "dec.block.%d.out"
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;  // [V, T]
    ggml_tensor * logits = nullptr;      // "dec.logits": log-probabilities [V, T], or the last row's raw logits
    ggml_tensor * argmax = nullptr;      // "dec.argmax" I32 [1], when asked for
    ggml_cgraph * graph = nullptr;
};

// T tokens at positions n_past … n_past + T − 1 over T_enc cross rows; their keys and values are
// written into the cache.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n_tokens, int n_past, int T_enc,
                                    bool want_argmax, bool flash);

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

StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int window, int T_enc, bool flash);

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

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int window, int T_max, int n, bool flash);

// The decoder blocks both decoder graphs share. x is [D, T].
// fc2 · (value ⊙ SiLU(gate)) + bias, the fc1 output (with bias) being the value half, then the gate half.
ggml_tensor * gated_ffn(ggml_context * ctx, ggml_tensor * x, const DecoderLayerWeights & lw);
// Attention of the normalised x over layer `layer`'s T_enc cross rows of sequence 0, through the
// cross out weight; no mask.
ggml_tensor * cross_attention(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache,
                              const DecoderLayerWeights & lw, const MoonshineHParams & hp, int layer, int T_enc,
                              bool flash);

}  // namespace sornak::moonshine
