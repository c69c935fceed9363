// The moonshine-streaming decoder graphs: moonshine's decoder (partial rotary self-attention,
// cross-attention, gated feed-forward) read through this model's weights, with its own output
// head, message names and the adapted frames as the cross input.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/kv_cache.h"
#include "arch/moonshine_streaming/weights.h"
#include "moonshine/decoder_graphs.h"

namespace sornak::moonshine_streaming {

using moonshine::BatchedStepGraph;
using moonshine::CrossKvGraph;
using moonshine::DecoderGraph;

moonshine::DecoderView decoder_view(const Weights & w, const HParams & hp);

// The cross keys and values of T adapted frames ("dec.encoder_in_adapted" F32 [D, T]).
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCaches & caches,
                                  int T);
// n sequences of T_max adapted frames ("dec.encoder_out" F32 [D, T_max, n]).
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCaches & caches, int T_max, int n);
// A stream slice's cross keys and values, read back to the host: n adapted frames
// ("dec.encoder_in_adapted.proj" F32 [D, n]) through each layer's cross key and value weights.
struct CrossKvProjGraph {
    ggml_tensor * input = nullptr;
    std::vector<ggml_tensor *> k;  // "xkv.proj.k.%d" [D, n] per layer
    std::vector<ggml_tensor *> v;  // "xkv.proj.v.%d"
    ggml_cgraph * graph = nullptr;
};
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n);

// The host's cross keys and values of c committed frames into the caches: per layer the inputs
// "xkv.commit.k_in.%d" and "xkv.commit.v_in.%d" F32 [D, c].
struct CrossKvCommitGraph {
    std::vector<ggml_tensor *> k_in;
    std::vector<ggml_tensor *> v_in;
    ggml_cgraph * graph = nullptr;
};
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const HParams & hp, const KvCaches & caches, int c);

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCaches & caches,
                                    int n_tokens, int n_past, int T, bool want_argmax, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCaches & caches, int window, int T_max, int n, bool flash);

}  // namespace sornak::moonshine_streaming
