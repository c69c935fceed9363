// The graphs of a voxtral model: the audio encoder with its projector over one mel window or over
// all windows of a batch, the decoder's prompt graph (whole, one chunk of a long prompt, batched)
// with the audio rows in place of their placeholders, and the one-token step (single and
// batched, the core's). Builders only describe a graph in the caller's no-allocation context; a
// builder that cannot build logs why and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"

namespace sornak::voxtral {

// One window of exactly 2 × max_source_positions mel frames.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "enc.mel.in" [M, n_mel_frames], a frame's mel values contiguous
    ggml_tensor * result = nullptr;         // the projector output
    ggml_tensor * enc_out = nullptr;        // "enc.out" [d, P]
    ggml_tensor * proj_out = nullptr;       // "proj.out" [H, P / s]
    std::vector<ggml_tensor *> layer_outs;  // "enc.block.<i>.out" [d, P]
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHparams & hp,
                                 int32_t n_mel_frames, bool use_flash);

// n_chunks independent windows at once; flash attention only.
struct BatchedEncoderGraph {
    ggml_tensor * mel_in = nullptr;    // "enc.mel.in.batched" [M, n_mel_frames, n_chunks]
    ggml_tensor * proj_out = nullptr;  // "proj.out.batched" [H, P / s, n_chunks]
    ggml_cgraph * graph = nullptr;
};

BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHparams & hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool use_flash);

// build_prefill_graph flags: kPrefillFlash in the low byte, kPrefillLastRow asks the last layer
// for the last prompt row only.
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
    ggml_tensor * enc_out = nullptr;    // "dec.enc_out" [H, T_enc]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T_prompt]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T_prompt, T_prompt]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    DecoderLayerTaps layers;  // layers 0, L / 2 and L − 1
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t t_enc = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

// prefix tokens, T_enc audio rows, suffix tokens, at cache rows 0 … T_prompt − 1.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t t_enc, int32_t prefix, int32_t suffix, int32_t flags);

// One chunk of a long prompt: rows written at "dec.chunk.kv_idx", attending the first max_n_kv
// cache rows.
struct ChunkGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.chunk.input_ids" I32 [T_chunk]; null without token rows
    ggml_tensor * enc_out = nullptr;    // "dec.chunk.enc_out" [H, n_audio]; null without audio rows
    ggml_tensor * positions = nullptr;  // "dec.chunk.positions" I32 [T_chunk]
    ggml_tensor * kv_idx = nullptr;     // "dec.chunk.kv_idx" I64 [T_chunk]
    ggml_tensor * mask = nullptr;       // "dec.chunk.attn_mask" F16 [max_n_kv, T_chunk]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V], with want_logits only
    ggml_cgraph * graph = nullptr;
    int32_t t_chunk = 0;
    int32_t max_n_kv = 0;
};

ChunkGraph build_chunk_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_chunk,
                             int32_t max_n_kv, int32_t prefix, int32_t n_audio, int32_t suffix, bool use_flash,
                             bool want_logits);

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool use_flash);

// Every utterance's prompt at the same T_prompt rows of a batched cache; flash attention only.
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_prompt, int32_t t_enc, int32_t n_batch,
                                                       bool use_flash);
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool use_flash);

}  // namespace sornak::voxtral
