// The whole decoder-only language model around its blocks, as the architectures that feed audio
// rows into one build it: the prompt's embedding rows with audio rows in place of placeholder
// tokens, every block over the prompt, the final norm and the output head, and the three graphs
// whose shape does not depend on the architecture (the one-token step, and the batched prefill
// and step). Builders only describe a graph in the caller's no-allocation context; a builder that
// cannot build logs why under the caller's label and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/causal_lm.h"
#include "graph/gate_up_packing.h"
#include "sornak.h"

namespace sornak {

// A decoder block as the file stores it: the core's block weights and the separate gate and up
// matrices that the load packs into lm.gate_up.
struct LmFileBlock {
    LmBlockWeights lm;
    ggml_tensor * gate = nullptr;  // [H, I]
    ggml_tensor * up = nullptr;    // [H, I]
};

// Packs every block's gate and up into its lm.gate_up (pack_gate_up); the packed weights are freed
// again on failure.
sornak_status pack_block_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                                 std::vector<LmFileBlock> & blocks, PackedWeights * packed, const char * name);

// The blocks' weights as the builders read them.
std::vector<LmBlockWeights> lm_blocks(const std::vector<LmFileBlock> & blocks);

// What the builders read of a language model; the tensors belong to the model.
struct LmDecoder {
    ggml_tensor * token_embd = nullptr;   // [H, V]
    ggml_tensor * output_norm = nullptr;  // [H]
    ggml_tensor * head = nullptr;         // [H, V]; null: the token embedding is the head
    std::vector<LmBlockWeights> blocks;   // gate_up packed
    LmHparams hp;
    int64_t hidden = 0;
    int64_t vocab = 0;
};

// One token written at cache row "step.kv_idx", attending rows 0 … n_kv − 1.
struct DecoderStepGraph {
    ggml_tensor * input_id = nullptr;  // "step.input_id" I32 [1]
    ggml_tensor * position = nullptr;  // "step.position" I32 [1]
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [n_kv, 1]
    ggml_tensor * logits = nullptr;    // "step.logits" [V]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

// One token for each of n sequences of a batched cache. Flash attention only.
struct DecoderBatchedStepGraph {
    ggml_tensor * ids = nullptr;        // "step.input_ids" I32 [n]
    ggml_tensor * positions = nullptr;  // "step.position" I32 [n]
    ggml_tensor * kv_idx = nullptr;     // "step.kv_idx" I64 [1, n]
    ggml_tensor * mask = nullptr;       // "step.mask" F16 [n_kv, 1, 1, n]
    ggml_tensor * logits = nullptr;     // "step.logits" [V, n]
    ggml_tensor * argmax = nullptr;     // "step.argmax" I32 [n]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_seq = 0;
};

// T prompt slots for each of n sequences; a slot's row is its token's embedding times its keep
// weight plus its dense row, so the caller picks the token (keep 1, dense 0) or an audio row
// (keep 0). Flash attention only.
struct DecoderBatchedPrefillGraph {
    ggml_tensor * ids = nullptr;          // "prefill.input_ids" I32 [T, n]
    ggml_tensor * audio_dense = nullptr;  // "prefill.audio_dense" [H, T × n]
    ggml_tensor * keep_mask = nullptr;    // "prefill.keep_mask" [1, T × n]
    ggml_tensor * positions = nullptr;    // "prefill.positions" I32 [T]
    ggml_tensor * mask = nullptr;         // "prefill.mask" F16 [T, T]
    ggml_tensor * kv_idx = nullptr;       // "prefill.kv_idx" I64 [T, n]
    ggml_tensor * last_idx = nullptr;     // "prefill.last_idx" I32 [1, n], each sequence's last slot
    ggml_tensor * logits = nullptr;       // "prefill.logits" [V, n]
    ggml_tensor * argmax = nullptr;       // "prefill.argmax" I32 [n]
    ggml_cgraph * graph = nullptr;
    int32_t t = 0;
    int32_t n_seq = 0;
};

// Block outputs kept for tensor dumps, named "dec.block.<layer>.out".
struct DecoderLayerTaps {
    ggml_tensor * first = nullptr;
    ggml_tensor * mid = nullptr;  // layer n / 2
    ggml_tensor * last = nullptr;
};

namespace causal_lm {

// Rows about to enter the first block, times the model's input scale.
ggml_tensor * input_rows(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x);

// RMS norm with the model's epsilon, times the output norm weight.
ggml_tensor * output_norm(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x);
// Normalised rows [H, n] through the output head, times the model's logit scale: [V, n].
ggml_tensor * output_logits(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * normed);

// Prompt rows [H, prefix + n_audio + suffix]: the first `prefix` rows of the token embeddings e
// [H, T], the audio rows [H, n_audio], then the last `suffix` rows of e; the placeholders' own
// embeddings are dropped. Without audio rows (n_audio 0) e itself.
ggml_tensor * splice_audio_rows(ggml_context * ctx, ggml_tensor * e, ggml_tensor * audio, int32_t prefix,
                                int32_t n_audio, int32_t suffix);

// The prompt rows of the keep-weight form: token embeddings e [H, T] times their keep weights
// keep [1, T] plus the dense rows [H, T], so a row is its token's embedding (keep 1, dense 0) or
// an audio row (keep 0).
ggml_tensor * blend_audio_rows(ggml_context * ctx, ggml_tensor * e, ggml_tensor * keep, ggml_tensor * dense);

// Every block over T prompt rows (scaled by input_rows first) written at cache rows 0 … T − 1 of
// a single-sequence cache; with
// kPrefillLastRow in `flags` the last block returns only the last row. Null when a block cannot
// be built.
ggml_tensor * prefill_blocks(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmDecoder & dec,
                             const KvCache & cache, int32_t t, ggml_tensor * mask, ggml_tensor * positions,
                             int32_t flags, DecoderLayerTaps * taps);

// Every block over T rows of a prompt chunk written at the cache rows `kv_idx` (I64 [T]) of a
// single-sequence cache, each row attending cache rows 0 … n_kv − 1 under `mask` (F16 [n_kv, T]).
// Null when a block cannot be built.
ggml_tensor * chunk_blocks(ggml_context * ctx, ggml_cgraph * graph, ggml_tensor * x, const LmDecoder & dec,
                           const KvCache & cache, int32_t t, int32_t n_kv, ggml_tensor * mask, ggml_tensor * positions,
                           ggml_tensor * kv_idx, bool flash);

// The logits [V] after the last of the rows x [H, T]: the output norm of the rows (the dump tap
// "dec.out_before_head", into *before_head when given), then the head on the last row alone
// ("dec.logits_raw").
ggml_tensor * last_row_logits(ggml_context * ctx, const LmDecoder & dec, ggml_tensor * x,
                              ggml_tensor ** before_head = nullptr);

// `label` starts every message ("qwen3_asr step", ...).
DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash, const char * label);
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_seq, bool flash, const char * label);
// `n_audio_max`, the most audio rows of a sequence, must be positive; the dense rows cover every
// slot whatever it is.
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t, int32_t n_audio_max, int32_t n_seq, bool flash,
                                                       const char * label);

}  // namespace causal_lm
}  // namespace sornak
