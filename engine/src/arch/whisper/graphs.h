// The whisper network as ggml graphs: the encoder, the decoder without a cache (language
// detection), the cross key/value writer, the cached decoder pass over several tokens (the prompt)
// and the one-token step. Builders only describe a graph in the caller's no-allocation context;
// the runs allocate it on the session's scheduler, fill the named inputs and compute. Each
// returns a record whose graph is null when an argument is refused (logged).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/hparams.h"
#include "arch/whisper/session.h"
#include "arch/whisper/weights.h"
#include "graph/encdec_cache_writes.h"

namespace sornak::whisper {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;        // "enc.mel.in" F32 [n_mels, n_frames], frame after frame
    ggml_tensor * conv1_out = nullptr;     // "enc.conv1.out" [d, n_frames]
    ggml_tensor * conv2_out = nullptr;     // "enc.conv2.out" [d, T_enc]
    ggml_tensor * pos_emb = nullptr;       // "enc.pos_emb" [d, T_enc]
    ggml_tensor * embed_out = nullptr;     // "enc.embed.out"
    std::vector<ggml_tensor *> block_out;  // "enc.block.%d.out"
    ggml_tensor * output = nullptr;        // "enc.final" F32 [d, T_enc], T_enc = n_frames / 2
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                 int n_mel_frames, bool flash);

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;        // "dec.token_ids" I32 [n]
    ggml_tensor * pos_ids = nullptr;          // "dec.pos_ids" I32 [n] (cached pass only)
    ggml_tensor * encoder_out = nullptr;      // "dec.encoder_out" F32 [d, T_enc] (full decoder only)
    ggml_tensor * causal_mask = nullptr;      // "dec.causal_mask" F32 [window, n], when needed
    ggml_tensor * cross_mask = nullptr;       // "dec.cross_mask" F32 [cross rows, n], when needed
    ggml_tensor * token_emb = nullptr;        // "dec.token_emb"
    ggml_tensor * pos_emb = nullptr;          // "dec.pos_emb"
    ggml_tensor * embed_sum = nullptr;        // "dec.embed_sum"
    std::vector<ggml_tensor *> block_out;     // "dec.block.%d.out"
    ggml_tensor * out_before_head = nullptr;  // "dec.out_before_head"
    ggml_tensor * logits_raw = nullptr;       // "dec.logits_raw" F32 [V, n]
    ggml_tensor * logits = nullptr;           // "dec.logits": log-softmax of each column
    int window = 0;                           // self positions attended (cached pass)
    ggml_cgraph * graph = nullptr;
};

// seq_len tokens from position 0 over an encoder output given as input; no cache.
DecoderGraph build_decoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp, int seq_len,
                                 int T_enc, bool flash);

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out": a [d, T_enc] view of the given output
    ggml_cgraph * graph = nullptr;
};

// Every decoder layer's cross keys and values of the encoder output into the cache.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                  const WhisperKvCache & cache, ggml_tensor * encoder_out, int T_enc);

// Flags of the cached pass.
inline constexpr int kDecoderRawLogitsOnly = 1;  // no "dec.logits"
inline constexpr int kDecoderFlash = 1 << 8;     // flash attention

// n_tokens tokens at positions n_past … n_past + n_tokens − 1, their keys and values written into
// the cache. With pad ≥ 2 (a power of two) the self window is n_past + n_tokens rounded up to it,
// at least pad and at most the cache's context, masked beyond the tokens.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                    const WhisperKvCache & cache, int n_tokens, int n_past, int T_enc, int pad,
                                    int flags);

// One token over a fixed window of max_n_kv self positions, for every step of a decoding window:
// only the inputs change. Its keys and values go to the cache row "step.kv_idx".
struct StepGraph {
    ggml_tensor * token_id = nullptr;    // "step.token_id" I32 [1]
    ggml_tensor * pos_id = nullptr;      // "step.pos_id" I32 [1]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;        // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F32 [cross rows, 1], when T_enc < cross rows
    ggml_tensor * logits_raw = nullptr;  // "step.logits_raw" F32 [V]
    int max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

StepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                           const WhisperKvCache & cache, int max_n_kv, int T_enc, bool flash);

// The cross keys and values of B encoder outputs of T_max frames each ("dec.encoder_out",
// [d, T_max, B], zero beyond each one's length) into a batched cache.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                          const WhisperKvCache & cache, int T_max, int batch);

// One token for each of B sequences over a window of Wb self positions; flash attention only.
struct BatchedStepGraph : EncDecBatchedStepInputs {
    ggml_tensor * logits_raw = nullptr;  // "step.logits_raw_b" F32 [V, B]
    ggml_cgraph * graph = nullptr;
};

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHparams & hp,
                                          const WhisperKvCache & cache, int window, int T_max, int batch, bool flash);

// Attention of x [d, n] (self-attention when kv is null, else over kv [d, m]): q, k and v
// projections (k without bias), heads of d / n_heads, the output projection.
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv, ggml_tensor * mask, ggml_tensor * q_w,
                        ggml_tensor * q_b, ggml_tensor * k_w, ggml_tensor * v_w, ggml_tensor * v_b, ggml_tensor * out_w,
                        ggml_tensor * out_b, int d, int n_heads, bool flash);

// Cross-attention of x [d, n] over layer `layer`'s cached keys and values (the cache's cross rows,
// masked beyond T_enc by `mask` when it is given), through the output projection.
ggml_tensor * cross_attention_cached(ggml_context * ctx, ggml_tensor * x, const WhisperKvCache & cache,
                                     ggml_tensor * mask, ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * out_w,
                                     ggml_tensor * out_b, int d, int n_heads, int layer, int T_enc, bool flash);

}  // namespace sornak::whisper
