// The graphs of a moss model: the encoder over one chunk of log-mel frames, the adaptor that
// merges the kept encoder frames into audio embeddings, and the prefill of the prompt in one graph
// or chunk by chunk, with every audio embedding in place of its placeholder (the keep-weight form).
// The decoder's step and batched graphs are the core's. Builders only describe a graph in the
// caller's no-allocation context; a builder that cannot build logs why and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"

namespace sornak::moss {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;  // "enc.mel.in" [n_frames, mels]
    ggml_tensor * output = nullptr;  // "enc.ln_post.out" [D, n_frames / 2]
    ggml_tensor * pos_add = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

// n_frames positive, even, and at most 2 × max_source_positions.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames,
                                 bool flash);

struct AdaptorGraph {
    ggml_tensor * input = nullptr;   // "enc.merge.in" [D, K]
    ggml_tensor * merged = nullptr;  // "enc.merge.out" [merge × D, K / merge]
    ggml_tensor * output = nullptr;  // "enc.adaptor.out" [H, K / merge]
    ggml_cgraph * graph = nullptr;
    int32_t n_tokens = 0;
};

// K kept frames, a whole number of audio embeddings.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t k);

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;    // "dec.input_ids" I32 [T]
    ggml_tensor * audio_dense = nullptr;  // "dec.audio_dense" [H, T]
    ggml_tensor * keep_mask = nullptr;    // "dec.keep_mask" [1, T]
    ggml_tensor * positions = nullptr;    // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;         // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;       // "dec.logits_raw" [V]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
};

// The prompt at rows 0 … T − 1 of a single cache; `last_row_only` keeps only the last row
// through the last block (off while dumping, so every row can be dumped).
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 bool flash, bool last_row_only);

struct PrefillChunkGraph {
    ggml_tensor * input_ids = nullptr;    // "dec.chunk.input_ids" I32 [T_c]
    ggml_tensor * audio_dense = nullptr;  // "dec.chunk.audio_dense" [H, T_c]
    ggml_tensor * keep_mask = nullptr;    // "dec.chunk.keep_mask" [1, T_c]
    ggml_tensor * positions = nullptr;    // "dec.chunk.positions" I32 [T_c]
    ggml_tensor * kv_idx = nullptr;       // "dec.chunk.kv_idx" I64 [T_c]
    ggml_tensor * mask = nullptr;         // "dec.chunk.attn_mask" F16 [n_kv, T_c]
    ggml_tensor * logits = nullptr;       // "dec.logits_raw" [V], the last chunk only
    ggml_cgraph * graph = nullptr;
    int32_t t_chunk = 0;
    int32_t n_kv = 0;
};

// T_c prompt rows written at the cache rows kv_idx, attending cache rows 0 … n_kv − 1; only the
// last chunk has the head.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                            int32_t t_chunk, int32_t n_kv, bool flash, bool last);

}  // namespace sornak::moss
