// The moving parts of a decoder-only language model shared by the speech-LLM architectures: the
// key/value cache on a compute device, the causal mask of a prompt chunk, and the graph builders
// of one pre-norm decoder block (RMS norm, grouped-query attention with NeoX rotary positions and
// optional per-head query/key norms, SwiGLU over a packed gate/up matrix). The architectures own
// the weights, embedding, head and decoding loop and call a builder once per layer.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace sornak {

// Keys (after the rotary embedding) and values of every layer in one device buffer. Element
// (layer l, sequence s, position p, lane e) of `k` and `v` sits at ((l × n_seq + s) × n_ctx + p) × G
// + e, G = n_kv_head × head_dim, lanes head-major.
struct KvCache {
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_context * ctx = nullptr;            // the two headers only
    ggml_backend_buffer_t buffer = nullptr;  // their data
    int32_t n_ctx = 0;                       // rows per layer and sequence
    int32_t n_past = 0;                      // rows written; kept by the architecture
    int32_t n_used = 0;                      // the architectures' second counter; only reset and carried
    int32_t n_seq = 0;                       // 1, or the batch of a batched cache
};

struct LmHparams {
    int32_t n_head = 0;
    int32_t n_kv_head = 0;
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    float attn_scale = 0.0f;      // of the attention scores; 0: 1 / √head_dim
    float residual_scale = 1.0f;  // of each block branch before its residual add
    float embed_scale = 1.0f;     // of the input rows, embeddings and audio rows alike
    float logit_scale = 1.0f;     // of the logits
};

// One layer's tensors, ggml order; q_norm, k_norm and ffn_scale may be null.
struct LmBlockWeights {
    ggml_tensor * attn_norm = nullptr;  // [hidden]
    ggml_tensor * ffn_norm = nullptr;   // [hidden]
    ggml_tensor * wq = nullptr;         // [hidden, n_head × head_dim]
    ggml_tensor * wk = nullptr;         // [hidden, G]
    ggml_tensor * wv = nullptr;         // [hidden, G]
    ggml_tensor * wo = nullptr;         // [n_head × head_dim, hidden]
    ggml_tensor * q_norm = nullptr;     // [head_dim]
    ggml_tensor * k_norm = nullptr;     // [head_dim]
    ggml_tensor * gate_up = nullptr;    // [hidden, 2 × intermediate], gate rows first
    ggml_tensor * down = nullptr;       // [intermediate, hidden]
    ggml_tensor * ffn_scale = nullptr;  // [hidden], after the feed-forward norm
};

// block_prefill flags.
constexpr int32_t kPrefillFlash = 0x1;
constexpr int32_t kPrefillLastRow = 0x100;  // keep only the last token's output column

// The prompt chunk length of prefill, from SORNAK_PREFILL_CHUNK (read on every call).
int32_t prefill_chunk_size();

namespace causal_lm {

// Cache operations return false after logging why. Element types: 0 (F32) or 1 (F16). The data is
// cleared to zero.
bool kv_init(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer, int32_t type);
// n_seq ≤ 1 builds a single-sequence cache.
bool kv_init_batched(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, int32_t type);
// Replaces a single-sequence cache by one of n_ctx rows, keeping its first n_past rows. False
// without change for an empty or batched cache, or when it already has the rows.
bool kv_grow(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer);
// Rows to build a cache with for `needed` rows: 1024, 2048 or 4096, above that a multiple of
// 4096; capped at `maximum` (0 when maximum ≤ 0).
int32_t kv_capacity(int32_t needed, int32_t maximum);
// Frees the cache and resets its counters; safe on an empty cache.
void kv_free(KvCache * cache);
// A single-sequence cache ready for a run needing n_ctx rows: kept when it has at least that many
// (data cleared, counters zeroed), else replaced by one of exactly n_ctx rows. False, with the
// cache freed, when the new one cannot be made.
bool kv_reuse_or_init(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                      int32_t n_layer, int32_t type);
// A batched cache of exactly n_seq sequences of n_ctx rows: kept (data cleared) when it has that
// shape, else remade. False, with the cache freed, when it cannot be made.
bool kv_reuse_or_init_batched(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head,
                              int32_t head_dim, int32_t n_layer, int32_t n_seq, int32_t type);

// A T_chunk × max_n_kv additive causal mask (F16, row-major) for prompt tokens at positions n_past
// onwards: row r opens columns 0 … n_past + r. A bad geometry is logged and nothing is written.
void prefill_mask(ggml_fp16_t * mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past);

// Block builders: x is the block input, the result its output (null when it cannot be built).
// Each writes its keys and values into the cache, the store being expanded into `graph` before the
// attention that reads it. The caller keeps every row, n_kv and layer inside the cache. Masks are
// F16, additive, one row per query token and one column per attended row.

// T prompt tokens of sequence `seq` at rows 0 … T − 1; flags: kPrefillFlash, kPrefillLastRow.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                            const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, ggml_tensor * mask,
                            ggml_tensor * positions, int32_t flags, int32_t seq, int32_t n_seq);
// One token written at the row of `write_index` [1] I64; attends rows 0 … n_kv − 1.
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                         const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * write_index, bool flash);
// T tokens written at the rows of `write_indices` [T] I64; attends rows 0 … n_kv − 1.
ggml_tensor * block_chunk(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                          const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, int32_t n_kv,
                          ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices, bool flash);
// One token for each of B sequences of a batched cache (n_seq = B): x [hidden, B], positions [B],
// write indices [1, B], mask [n_kv, B] or [n_kv, 1, 1, B]. Flash attention only.
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                                 const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t n_kv, int32_t b,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices, bool flash);
// T prompt tokens for each of B sequences at positions 0 … T − 1: x [hidden, T, B], positions [T],
// write indices [T, B], mask [T, T] (shared) or [T, T, 1, B]. Flash attention only.
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmBlockWeights & w,
                                    const LmHparams & hp, const KvCache & cache, int32_t layer, int32_t t, int32_t b,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * write_indices,
                                    bool flash);

// T tokens of one sequence at `positions` [T], each attending every token of x, with no cache and
// no mask: the language model run once over a whole input rather than token by token.
ggml_tensor * block_full(ggml_context * ctx, ggml_tensor * x, const LmBlockWeights & w, const LmHparams & hp,
                         ggml_tensor * positions, bool flash);

}  // namespace causal_lm
}  // namespace sornak
