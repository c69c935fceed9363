#include "arch/moonshine_streaming/decoder_graphs.h"

namespace sornak::moonshine_streaming {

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

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Weights & w, const HParams & hp, const KvCaches & caches,
                                    int n_tokens, int n_past, int T, bool want_argmax, bool flash) {
    return moonshine::decoder_graph_kv(ctx, decoder_view(w, hp), caches, n_tokens, n_past, T, want_argmax, flash);
}

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const KvCaches & caches, int window, int T_max, int n, bool flash) {
    return moonshine::decoder_step_graph_batched(ctx, decoder_view(w, hp), caches, window, T_max, n, flash);
}

}  // namespace sornak::moonshine_streaming
