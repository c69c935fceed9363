// The graphs of a qwen3_asr model: the subsampler (three stride-2 convolutions and a projection
// per chunk of mel frames), the audio encoder over one utterance or a padded batch, the prefill
// of the chat prompt with the audio tokens spliced in, and the decoder's one-token and batched
// graphs (the core's). Builders only describe a graph in the caller's no-allocation context; a
// builder that cannot build logs why and leaves the graph (or its output) null.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"

namespace sornak::qwen3_asr {

// The chunking of n mel frames into chunks of 2 × n_window frames and their audio tokens.
struct ChunkGeometry {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;  // 2 × n_window
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;  // n_chunks × tokens_per_chunk
    int32_t n_audio = 0;        // the audio tokens the prompt holds
    int32_t whole_tokens = 0;   // what the whole input would give unchunked
};

ChunkGeometry chunk_geometry(int32_t n_mel_frames, const Hparams & hp);

struct SubsampleGraph {
    ggml_tensor * mel_in = nullptr;  // "enc.mel_in" [2w, M, 1, chunks]
    ggml_tensor * output = nullptr;  // "enc.subsample.pass" [D, Tc, chunks]
    ggml_cgraph * graph = nullptr;
};

SubsampleGraph build_subsample_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_chunks);

struct EncoderGraph {
    ggml_tensor * subsample_in = nullptr;  // "enc.subsample.out" [D, Tc, chunks]
    ggml_tensor * pos_emb_in = nullptr;    // "enc.pos_emb.in" [D, Tc]
    ggml_tensor * output = nullptr;        // "enc.proj.out" [O, N]
    ggml_tensor * pos_add = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * ln_post = nullptr;
    ggml_cgraph * graph = nullptr;
    ChunkGeometry geometry;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const ChunkGeometry & g,
                                 bool flash);

// Utterances padded to n_chunks_max chunks of Tc tokens: P = n_chunks_max × Tc tokens each.
struct BatchedEncoderGraph {
    ggml_tensor * subsample_in = nullptr;  // "enc.subsample.out" [D, Tc, n × Cmax]
    ggml_tensor * pos_emb_in = nullptr;    // "enc.pos_emb.in" [D, Tc]
    ggml_tensor * mask = nullptr;          // "enc.attn_mask.in" [P, P, 1, n], F16 with flash else F32
    ggml_tensor * output = nullptr;        // "enc.proj.out" [O, P, n]
    ggml_cgraph * graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t tokens_per_chunk = 0;
    int32_t padded_tokens = 0;  // P
};

BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool flash);

// T = prefix + N + suffix prompt tokens; the N placeholders' rows are the encoder's.
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T]
    ggml_tensor * enc_out = nullptr;    // "dec.enc_out" [O, N]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t n_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

// `cache_start` must be 0 and `n_seq` 1: the prompt fills a single cache from its first row.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const Hparams & hp, const KvCache & cache,
                                 int32_t t_prompt, int32_t n_audio, int32_t prefix, int32_t suffix, bool flash,
                                 bool last_row_only, int32_t cache_start = 0, int32_t n_seq = 1);

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash);
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_max, int32_t n_audio_max, int32_t n_batch, bool flash);
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool flash);

// Row p of `positions` rows: sin(p · exp(−j ln(base) / (dim/2 − 1))) at column j and the cosine
// at column dim/2 + j, for j < dim/2, in double precision. All zeros for an odd or non-positive
// dim or no positions.
std::vector<float> sinusoid_table(int32_t dim, int32_t positions, double base);

// Node capacity of a subsampling graph over `n_chunks` chunks.
constexpr int32_t subsample_graph_nodes(int32_t n_chunks) { return (n_chunks + 15) / 16 * 48 + 64; }

}  // namespace sornak::qwen3_asr
