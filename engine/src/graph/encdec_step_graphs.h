// Whole graphs of the encoder-decoder decoders that take no architecture choices: the cross keys
// and values of an encoder output, and the one-token step (single or batched) that serves every
// step of a decode with new inputs only. Failures are logged with the owner's name (the batched
// builders stay quiet but for the flash refusal) and leave the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "graph/encdec_decoder.h"
#include "graph/encdec_kv_cache.h"
#include "graph/encdec_cache_writes.h"

namespace sornak {

struct EncDecCrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out" (d, T_enc) or (d, T_max, B)
    ggml_cgraph * graph = nullptr;
};

// Every layer's cross keys and values of T_enc encoder frames into the cache.
EncDecCrossKvGraph encdec_cross_kv_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                         int T_enc, const char * owner);
// The same for B outputs of T_max frames each into a batched cache.
EncDecCrossKvGraph encdec_cross_kv_graph_batched(ggml_context * ctx, const EncDecDecoder & dec,
                                                 const EncDecKvCache & cache, int T_max, int batch);

// One token over a fixed window of W self positions; its keys and values go to the cache row
// "step.kv_idx".
struct EncDecStepGraph {
    ggml_tensor * token_id = nullptr;  // "step.token_id" I32 (1)
    ggml_tensor * pos_id = nullptr;    // "step.pos_id" I32 (1)
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 (1)
    ggml_tensor * mask = nullptr;      // "step.mask" F16 (W, 1)
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 (1)
    int32_t window = 0;
    ggml_cgraph * graph = nullptr;
};

// Refuses a window beyond the cache's positions.
EncDecStepGraph encdec_step_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                  int window, int T_enc, bool flash, const char * owner);

// One token for each of B sequences over a window of W self positions, flash attention only.
struct EncDecBatchedStepGraph : EncDecBatchedStepInputs {
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32 (B)
    ggml_cgraph * graph = nullptr;
};

EncDecBatchedStepGraph encdec_step_graph_batched(ggml_context * ctx, const EncDecDecoder & dec,
                                                 const EncDecKvCache & cache, int window, int T_max, int batch,
                                                 bool flash, const char * owner);

}  // namespace sornak
