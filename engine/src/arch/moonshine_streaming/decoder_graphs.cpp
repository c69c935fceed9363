/*
 * Connects moonshine's shared decoder graph builders to this model's weights and builds two
 * further graphs for streaming. The wrappers pack weights and hyper-parameters into a DecoderView
 * and forward the rest. For a stream, the projection graph turns a slice of adapted frames into
 * keys and values for the host to read, and the commit graph copies the host's frames into the
 * cross caches that decoding uses. In both of these, a null graph in the returned struct means the
 * build failed.
 */
#include "arch/moonshine_streaming/decoder_graphs.h"

#include <cstdio>
#include <tuple>

#include "arch/moonshine_streaming/encoder_graph.h"
#include "core/log.h"
#include "graph/encdec_cache_writes.h"
#include "graph/helpers.h"

namespace sornak::moonshine_streaming {
namespace {

// Node capacity of the projection and commit graphs; both grow with the number of decoder layers.
constexpr int kCrossNodes = 4096;

}  // namespace

// The view holds a pointer to the decoder blocks inside w, so w must outlive it.
moonshine::DecoderView decoder_view(const Weights & w, const HParams & hp) {
    moonshine::DecoderView v;
    v.owner = "moonshine_streaming";
    v.cross_input = "dec.encoder_in_adapted";
    v.token_embd = w.token_embd;
    v.final_norm = w.dec_final_norm_w;
    v.head = w.lm_head;
    v.layers = &w.dec_blocks;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    v.pad_head_dim_to = hp.pad_head_dim_to;
    v.partial_rotary_factor = hp.partial_rotary_factor;
    v.rope_theta = hp.rope_theta;
    v.dump_block = dump_block_selected;
    return v;
}

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCaches & caches,
                                  int T) {
    return moonshine::decoder_cross_kv_graph(ctx, decoder_view(w, hp), caches, T);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCaches & caches, int T_max, int n) {
    return moonshine::decoder_cross_kv_graph_batched(ctx, decoder_view(w, hp), caches, T_max, n);
}

// Applies only the key and value weights, without touching the caches, so a slice can be projected
// before the total frame count is known. The graph field is set last.
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n) {
    CrossKvProjGraph out;
    if (!ctx || n < 1) {
        log_message(kLogError, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                    static_cast<void *>(ctx), n);
        return out;
    }
    out.input = new_input(ctx, GGML_TYPE_F32, "dec.encoder_in_adapted.proj", hp.dec_d_model, n);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return out;
    }
    char name[64];
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        // Keys and values take the same steps; each list grows by one tensor per layer, so its
        // index is the layer number.
        for (auto [weight, list, what] :
             {std::tuple{w.dec_blocks[l].cross_k_w, &out.k, "k"}, std::tuple{w.dec_blocks[l].cross_v_w, &out.v, "v"}}) {
            std::snprintf(name, sizeof name, "xkv.proj.%s.%zu", what, l);
            ggml_tensor * t = name_tensor(linear(ctx, weight, nullptr, out.input), name);
            // Without the output mark the allocator could reuse this memory for later nodes before
            // the host has read it.
            ggml_set_output(t);
            // No later operation joins the layers, so each result has to be expanded into the
            // graph by itself.
            ggml_build_forward_expand(graph, t);
            list->push_back(t);
        }
    }
    out.graph = graph;
    return out;
}

// Rewrites the first c frames' worth of every decoder layer from host inputs, which the caller
// fills after allocation.
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context * ctx, const HParams & hp, const KvCaches & caches, int c) {
    CrossKvCommitGraph out;
    if (!ctx || c < 1 || !caches.k_cross || !caches.v_cross) {
        log_message(kLogError, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                    static_cast<void *>(ctx), c, caches.k_cross && caches.v_cross ? "ok" : "null");
        return out;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (!graph) {
        log_message(kLogError, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return out;
    }
    const int64_t d = hp.dec_d_model;
    char name[64];
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        for (auto [all, list, what] :
             {std::tuple{caches.k_cross, &out.k_in, "k"}, std::tuple{caches.v_cross, &out.v_in, "v"}}) {
            std::snprintf(name, sizeof name, "xkv.commit.%s_in.%d", what, l);
            ggml_tensor * in = new_input(ctx, GGML_TYPE_F32, name, d, c);
            // Layers lie back to back, packed for this c and not for the cache's capacity. With c
            // = 10 and d = 320, layer 2 starts at element 6400, which is byte 12800 in an F16
            // cache. Another c moves every layer but the first, so a commit has to write all
            // layers, not just the new frames.
            const size_t offset = ggml_element_size(all) * static_cast<size_t>(int64_t{l} * c * d);
            // The copy converts F32 to the cache's element type. Nothing reads its result within
            // this graph, so it runs only because it is expanded here.
            ggml_build_forward_expand(graph, ggml_cpy(ctx, in, ggml_view_1d(ctx, all, d * c, offset)));
            list->push_back(in);
        }
    }
    out.graph = graph;
    return out;
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCaches & caches,
                                    int n_tokens, int n_past, int T, bool want_argmax, bool flash) {
    return moonshine::decoder_graph_kv(ctx, decoder_view(w, hp), caches, n_tokens, n_past, T, want_argmax, flash);
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCaches & caches, int window, int T_max, int n, bool flash) {
    return moonshine::decoder_step_graph_batched(ctx, decoder_view(w, hp), caches, window, T_max, n, flash);
}

}  // namespace sornak::moonshine_streaming
