// The encoder-decoder decoder over n tokens at once (the prompt pass, or any span after n_past
// cached positions), composed of the core's embedding, layer and head blocks. Which tensors are
// kept as outputs, and what each layer taps, stay with the architecture.
#pragma once

#include <ggml.h>

#include <functional>

#include "graph/encdec_decoder.h"
#include "graph/encdec_kv_cache.h"

namespace sornak {

struct EncDecSpanGraph {
    ggml_tensor * token_ids = nullptr;        // "dec.token_ids" I32 (n)
    ggml_tensor * pos_ids = nullptr;          // "dec.pos_ids" I32 (n)
    ggml_tensor * causal_mask = nullptr;      // "dec.causal_mask" F32 (n_past + n, n); n ≥ 2 only
    ggml_tensor * token_emb = nullptr;        // "dec.token_emb"
    ggml_tensor * pos_emb = nullptr;          // "dec.pos_emb"
    ggml_tensor * embed_norm = nullptr;       // "dec.embed_norm"
    ggml_tensor * out_before_head = nullptr;  // "dec.out_before_head"
    ggml_tensor * logits_raw = nullptr;       // "dec.logits_raw" (V, n)
    ggml_tensor * logits = nullptr;           // "dec.logits": the last row's with the arg-max, else every row's
    ggml_tensor * argmax = nullptr;           // "dec.argmax" I32 (1), last row only
    ggml_cgraph * graph = nullptr;
};

struct EncDecSpanOptions {
    bool last_row_only = true;  // only the last row reaches "dec.logits", with an in-graph arg-max
    bool log_softmax = true;    // otherwise: every row's log-probabilities rather than raw logits
    bool flash = true;
    int graph_nodes = 8192;
    const char * owner = "";  // the architecture, in messages
};

// Layer l's output and residual branches, as they are built.
using EncDecLayerTap = std::function<void(int layer, ggml_tensor * out, const EncDecLayerBranches & branches)>;

// n tokens at positions n_past … n_past + n − 1, their keys and values written into the cache.
// Invalid arguments or a graph that cannot be made are logged and leave `graph` null.
EncDecSpanGraph encdec_span_graph(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache, int n,
                                  int n_past, int T_enc, const EncDecSpanOptions & options, const EncDecLayerTap & tap);

}  // namespace sornak
