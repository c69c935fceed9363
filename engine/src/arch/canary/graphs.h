// The canary session's key/value cache names and the graphs of its encoder and decoder. Builders only
// describe a graph in the caller's no-allocation context; the runs allocate it on the session's
// scheduler, upload the inputs and compute.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "graph/encdec_kv_cache.h"
#include "graph/encdec_span_graph.h"
#include "graph/encdec_step_graphs.h"

namespace sornak::canary {

// The core's encoder-decoder cache, under canary's names.
using CanaryKvCache = EncDecKvCache;

inline bool kv_cache_init(CanaryKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                          int32_t n_layers, ggml_type type) {
    return encdec_kv_cache_init(cache, "canary", backend, n_ctx, T_enc, d_model, n_layers, type);
}
inline bool kv_cache_init_batched(CanaryKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                                  int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, "canary", backend, n_ctx, T_enc, d_model, n_layers, batch, type);
}
inline void kv_cache_free(CanaryKvCache * cache) { encdec_kv_cache_free(cache); }

// The kv_cast of the encoder's attention for a session's sornak_kv_type.
int kv_cast_of(int32_t kv_type);

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;      // "mel.in" (frames, 128)
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" (De, 2T - 1)
    ggml_tensor * output = nullptr;      // "enc.final" (Dd, T)
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * native_out = nullptr;  // "enc.native", before the projection
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp, int n_frames,
                                 int kv_cast, bool flash, const char * backend_name);

// The relative position table of T encoder frames (De × (2T − 1) values, row r for distance
// T − 1 − r); both buffers are reused across calls.
void fill_pos_table(const CanaryHParams & hp, int t, std::vector<float> & table, std::vector<float> & inv_freq);

using CrossKvGraph = EncDecCrossKvGraph;

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                  const CanaryKvCache & cache, int T_enc);

// The core's span graph, with the residual branches of the first, middle and last layers.
struct DecoderGraph : EncDecSpanGraph {
    ggml_tensor * self_attn_taps[64] = {};
    ggml_tensor * cross_attn_taps[64] = {};
    ggml_tensor * ffn_taps[64] = {};
};

// n tokens at positions n_past … n_past + n − 1, their keys and values written into the cache.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int n_tokens, int n_past, int T_enc, bool want_argmax,
                                    bool flash);

// One token over a fixed window of W self positions, for every step of a run: only the inputs
// change.
using StepGraph = EncDecStepGraph;

StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                           const CanaryKvCache & cache, int max_n_kv, int T_enc, bool flash);

// The cross keys and values of B encoder outputs of T_max frames each ("dec.encoder_out",
// (Dd, T_max, B)) into a batched cache.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int T_max, int batch);

// One token for each of B sequences over a window of W self positions, flash attention only.
using BatchedStepGraph = EncDecBatchedStepGraph;

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          const CanaryKvCache & cache, int window, int T_max, int batch, bool flash);

}  // namespace sornak::canary
