// The graphs of a voxtral_realtime model: the causal encoder over a whole clip (single and
// batched) and in its two streaming pieces (the convolution embedder over new mel frames with
// carried caches, the encoder layers over new frames with a rolling key/value cache), and the
// decoder's prompt, one-token step, multi-token verification and batched prompt and step, every
// position's audio embedding added to its token embedding. Builders only describe a graph in the
// caller's no-allocation context; a builder that cannot build logs why and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "arch/voxtral_realtime/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"

namespace sornak::voxtral_realtime {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;         // "enc.mel.in" [M, n_mel_frames]
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 [T_enc]
    ggml_tensor * mask = nullptr;           // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor * result = nullptr;         // the projector output
    ggml_tensor * embedder_out = nullptr;   // "enc.embedder.out" [d, T_enc]
    ggml_tensor * enc_out = nullptr;        // "enc.out" [d, T_enc]
    ggml_tensor * proj_out = nullptr;       // "proj.out" [H, n_tokens]
    std::vector<ggml_tensor *> layer_outs;  // "enc.block.<i>.out"
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_tokens = 0;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, int32_t n_mel_frames,
                                 bool use_flash);

struct BatchedEncoderGraph {
    ggml_tensor * mel_in = nullptr;     // "enc.mel.in.batched" [M, n_mel_frames, n_batch]
    ggml_tensor * positions = nullptr;  // "enc.positions.batched" I32 [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask.batched" F16 [T_enc, T_enc]
    ggml_tensor * proj_out = nullptr;   // "proj.out.batched" [H, n_tokens, n_batch]
    ggml_cgraph * graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_tokens = 0;
    int32_t n_batch = 0;
};

BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool use_flash);

struct EmbedderChunkGraph {
    ggml_tensor * mel_in = nullptr;       // "enc.mel.chunk.in" [M, n_new_mel]
    ggml_tensor * conv0_cache = nullptr;  // "enc.conv0.cache" [M, 2]
    ggml_tensor * conv1_cache = nullptr;  // "enc.conv1.cache" [d, 1]
    ggml_tensor * out = nullptr;          // "enc.embedder.chunk.out" [d, n_new_mel / 2]
    ggml_tensor * conv1_next = nullptr;   // "enc.conv1.cache.next" [d, 1]
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                              int32_t n_new_mel);

struct EncoderChunkGraph {
    ggml_tensor * embed_in = nullptr;   // "enc.chunk.embed_in" [d, n_new]
    ggml_tensor * positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor * mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor * proj_out = nullptr;   // "enc.chunk.proj_out" [H, n_new / s]
    ggml_tensor * enc_out = nullptr;    // "enc.chunk.enc_out" [d, n_new]
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_tokens = 0;
};

// Writes the new frames' keys and values at cache rows write_slot … and attends rows read_start …
// read_start + read_len − 1 of each layer.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                            const KvCache & cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool use_flash);

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // "dec.audio_in" [H, T]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * result = nullptr;     // the logits
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    DecoderLayerTaps layers;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_all = nullptr;  // "dec.logits_all" [V, T], with want_all_logits
    ggml_cgraph * graph = nullptr;
    int32_t t = 0;
};

// `scales` ("ada.scale_all") may be null: the plain feed-forward norms. flags: kPrefillFlash.
PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                                 ggml_tensor * scales, int32_t t, int32_t flags, bool want_all_logits);

struct StepGraph {
    ggml_tensor * input_id = nullptr;  // "step.input_id" I32 [1]
    ggml_tensor * audio = nullptr;     // "step.audio_in" [H, 1]
    ggml_tensor * position = nullptr;  // "step.position" I32 [1]
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_tensor * logits = nullptr;    // "step.logits" [V]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                           ggml_tensor * scales, int32_t max_n_kv, bool use_flash);

struct VerifyGraph {
    ggml_tensor * input_ids = nullptr;  // "verify.input_ids" I32 [T_verify]
    ggml_tensor * audio = nullptr;      // "verify.audio" [H, T_verify]
    ggml_tensor * positions = nullptr;  // "verify.positions" I32 [T_verify]
    ggml_tensor * kv_idx = nullptr;     // "verify.kv_idx" I64 [T_verify]
    ggml_tensor * mask = nullptr;       // "verify.mask" F16 [max_n_kv, T_verify]
    ggml_tensor * argmax = nullptr;     // "verify.argmax" I32 [T_verify]
    ggml_tensor * logits = nullptr;     // "verify.logits" [V, T_verify]
    ggml_cgraph * graph = nullptr;
    int32_t t_verify = 0;
    int32_t max_n_kv = 0;
};

VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const Hparams & hp, const KvCache & cache,
                               ggml_tensor * scales, int32_t t_verify, int32_t max_n_kv, bool use_flash);

struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;    // "dec.batched.input_ids" I32 [T, n]
    ggml_tensor * audio_dense = nullptr;  // "dec.batched.audio_dense" [H, T × n]
    ggml_tensor * positions = nullptr;    // "dec.batched.positions" I32 [T]
    ggml_tensor * mask = nullptr;         // "dec.batched.mask" F16 [T, T]
    ggml_tensor * kv_idx = nullptr;       // "dec.batched.kv_idx" I64 [T, n]
    ggml_tensor * last_idx = nullptr;     // "dec.batched.last_idx" I32 [1, n]
    ggml_tensor * argmax = nullptr;       // "dec.batched.argmax" I32 [n]
    ggml_tensor * logits = nullptr;       // [V, n]
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t n_batch = 0;
};

BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                                const KvCache & cache, ggml_tensor * scales, int32_t t_prompt,
                                                int32_t n_batch, bool use_flash);

struct BatchedStepGraph {
    ggml_tensor * input_ids = nullptr;  // "step.batched.input_ids" I32 [n]
    ggml_tensor * audio = nullptr;      // "step.batched.audio_in" [H, n]
    ggml_tensor * positions = nullptr;  // "step.batched.position" I32 [n]
    ggml_tensor * kv_idx = nullptr;     // "step.batched.kv_idx" I64 [1, n]
    ggml_tensor * mask = nullptr;       // "step.batched.mask" F16 [max_n_kv, 1, 1, n]
    ggml_tensor * argmax = nullptr;     // "step.batched.argmax" I32 [n]
    ggml_tensor * logits = nullptr;     // [V, n]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
};

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Weights & w, const Hparams & hp,
                                          const KvCache & cache, ggml_tensor * scales, int32_t max_n_kv,
                                          int32_t n_batch, bool use_flash);

}  // namespace sornak::voxtral_realtime
