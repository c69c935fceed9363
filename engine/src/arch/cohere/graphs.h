// The cohere_asr key/value cache and the graphs of its encoder and decoder, composed of the core's
// conformer and encoder-decoder blocks. Builders only describe a graph in the caller's
// no-allocation context; the runs allocate it on the session's scheduler, upload the inputs and
// compute. A builder that fails logs why and leaves the graph null.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "graph/conformer.h"
#include "graph/encdec_kv_cache.h"
#include "graph/encdec_span_graph.h"
#include "graph/encdec_step_graphs.h"

namespace sornak::cohere {

// The core's encoder-decoder cache, under cohere's names.
using CohereKvCache = EncDecKvCache;

inline bool kv_cache_init(CohereKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                          int32_t n_layers, ggml_type type) {
    return encdec_kv_cache_init(cache, "cohere", backend, n_ctx, n_cross, d, n_layers, type);
}
inline bool kv_cache_init_batched(CohereKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                                  int32_t d, int32_t n_layers, int32_t n_seq, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, "cohere", backend, n_ctx, n_cross, d, n_layers, n_seq, type);
}
inline void kv_cache_reset(CohereKvCache * cache) { encdec_kv_cache_free(cache); }

// The attention precision code of the encoder for a session's sornak_kv_type: 0 keeps keys and
// values in F32, 1 casts them to F16, 43 decides by the weights.
int attention_precision(int32_t kv_type);

struct CohereEncoderGraph {
    ggml_tensor * mel_in = nullptr;      // "mel.in" (frames, 128)
    ggml_tensor * pos_emb_in = nullptr;  // "pos_emb.in" (d, 2T − 1)
    ggml_tensor * output = nullptr;      // "enc_dec_proj.out" (D, T)
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_out = nullptr;  // "enc.block.0.out"
    ggml_tensor * mid_out = nullptr;     // block L_e / 2 − 1, when that is ≥ 1
    ggml_tensor * last_out = nullptr;    // the last block, when it is not block 0
    ggml_tensor * final = nullptr;       // "enc.final", before the projection
    int mid_index = -1;
    int last_index = -1;
    ggml_cgraph * graph = nullptr;
};

CohereEncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                       int n_frames, int precision, bool flash, const char * backend_name);

// The relative position table of T encoder frames (d × (2T − 1) values, row r for distance
// T − 1 − r); both buffers are reused across calls.
void fill_pos_table(const CohereHParams & hp, int t, std::vector<float> & table, std::vector<float> & inv_freq);

// The core's span graph, with every layer's output ("dec.block.%d.out").
struct CohereDecoderGraph : EncDecSpanGraph {
    std::vector<ggml_tensor *> block_out;
};

// Every decoder layer's cross keys and values of the encoder output ("dec.encoder_out", D × T_enc)
// into the cache.
using CohereCrossKvGraph = EncDecCrossKvGraph;

CohereCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                        const CohereKvCache & cache, int T_enc);

// n tokens at positions n_past … n_past + n − 1, their keys and values written into the cache.
// With `last_row_only` only the last token reaches the vocabulary, with an in-graph arg-max;
// otherwise every row's logits (log-probabilities when the file asks for them).
CohereDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          const CohereKvCache & cache, int n_tokens, int n_past, int T_enc,
                                          bool last_row_only, bool flash);

// One token over a fixed window of W self positions, for every step of a run: only the inputs
// change.
using CohereStepGraph = EncDecStepGraph;

CohereStepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                 const CohereKvCache & cache, int window, int T_enc, bool flash);

// The cross keys and values of n encoder outputs of T_max frames each ("dec.encoder_out",
// (D, T_max, n)) into a batched cache.
CohereCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const CohereKvCache & cache, int T_max, int n);

// One token for each of n sequences over a window of W self positions, flash attention only.
using CohereBatchedStepGraph = EncDecBatchedStepGraph;

CohereBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                                const CohereKvCache & cache, int window, int T_max, int n, bool flash);

}  // namespace sornak::cohere
