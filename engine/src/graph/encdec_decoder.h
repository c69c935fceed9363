// The pre-norm transformer decoder of the encoder-decoder architectures, as blocks the
// architectures compose into their graphs: the embedding, one layer over a span of tokens or one
// token (single or batched) against the key/value cache, the cross keys and values of an encoder
// output, and the head. Each block only adds nodes to the caller's no-allocation context; cache
// writes are expanded into the caller's graph before the attention that reads them.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/encdec_kv_cache.h"

namespace sornak {

struct EncDecDecoderLayer {
    ggml_tensor * norm1_w = nullptr;  // before self-attention
    ggml_tensor * norm1_b = nullptr;
    ggml_tensor * self_q_w = nullptr;  // [d, d]
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_o_w = nullptr;
    ggml_tensor * self_o_b = nullptr;
    ggml_tensor * norm2_w = nullptr;  // before cross-attention
    ggml_tensor * norm2_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_o_w = nullptr;
    ggml_tensor * cross_o_b = nullptr;
    ggml_tensor * norm3_w = nullptr;  // before the feed-forward
    ggml_tensor * norm3_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;  // [d, F]
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;  // [F, d]
    ggml_tensor * ffn_down_b = nullptr;
};

// One decoder as the blocks read it; the tensors belong to the architecture's weights.
struct EncDecDecoder {
    ggml_tensor * token_emb = nullptr;  // [d, V]
    ggml_tensor * pos_table = nullptr;  // [d, positions]
    ggml_tensor * embed_norm_w = nullptr;
    ggml_tensor * embed_norm_b = nullptr;
    const std::vector<EncDecDecoderLayer> * layers = nullptr;
    ggml_tensor * norm_w = nullptr;  // final norm
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * head_w = nullptr;  // [d, V]
    ggml_tensor * head_b = nullptr;
    int64_t d = 0;
    int64_t n_heads = 0;
    bool relu = true;  // the feed-forward activation; SiLU otherwise

    const EncDecDecoderLayer & layer(int l) const { return (*layers)[static_cast<size_t>(l)]; }
    int n_layers() const { return layers ? static_cast<int>(layers->size()) : 0; }
};

// The residual branches of one layer, for taps; any may be left unread.
struct EncDecLayerBranches {
    ggml_tensor * self_attn = nullptr;
    ggml_tensor * cross_attn = nullptr;
    ggml_tensor * ffn = nullptr;
};

// Token rows plus position rows, through the embedding norm: [d, n]. The two row lookups go to
// *tok and *pos when asked for.
ggml_tensor * encdec_embed(ggml_context * ctx, const EncDecDecoder & dec, ggml_tensor * ids, ggml_tensor * positions,
                           ggml_tensor ** tok = nullptr, ggml_tensor ** pos = nullptr);

// Final norm and head: logits [V, n] of x [d, n]. The normalised input goes to *normed when asked.
ggml_tensor * encdec_head(ggml_context * ctx, const EncDecDecoder & dec, ggml_tensor * x,
                          ggml_tensor ** normed = nullptr);

// Every layer's cross keys and values of x [d, rows] into the cache (converted to its type): layer
// l's slab from its start, rows × d values. For a batched cache x holds the sequences' T_enc
// frames one after another.
void encdec_write_cross_kv(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                           const EncDecKvCache & cache, ggml_tensor * x);

// Attention of x [d, n] (normalised) over layer l's cached encoder keys and values of sequence 0
// (T_enc frames), no mask, through the cross output linear: [d, n].
ggml_tensor * encdec_cross_attention(ggml_context * ctx, const EncDecDecoder & dec, const EncDecKvCache & cache,
                                     ggml_tensor * x, int layer, int T_enc, bool flash);

// Layer l over n tokens at positions n_past … n_past + n − 1 of sequence 0: their keys and values
// are written at those rows, and the attention reads rows 0 … n_past + n − 1 with the F16 mask
// (n_past + n, n), or none.
ggml_tensor * encdec_layer_span(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, int n_past, ggml_tensor * mask,
                                int T_enc, bool flash, EncDecLayerBranches * branches = nullptr);

// Layer l for one token of sequence 0 whose keys and values go to cache row kv_idx (I64 [1]); the
// attention reads the first `window` rows with the F16 mask (window, 1).
ggml_tensor * encdec_layer_step(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                int window, ggml_tensor * mask, int T_enc, bool flash);

// Layer l for one token of each of the cache's sequences (x [d, B]) with flash attention: keys and
// values to row kv_idx[b] (I64 [1, B]) of sequence b, self attention over the first `window` rows
// with self_mask F16 (window, 1, 1, B), cross attention over T_max frames with cross_mask F16
// (T_max, 1, 1, B).
ggml_tensor * encdec_layer_step_batched(ggml_context * ctx, ggml_cgraph * graph, const EncDecDecoder & dec,
                                        const EncDecKvCache & cache, ggml_tensor * x, int layer, ggml_tensor * kv_idx,
                                        int window, ggml_tensor * self_mask, ggml_tensor * cross_mask);

}  // namespace sornak
