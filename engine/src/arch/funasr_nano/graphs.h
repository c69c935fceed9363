// The graphs of a funasr_nano model: the SAN-M encoder (a first layer that changes the width, the
// main stack, its norm, the "tp" stack and its norm), the adaptor (two linear layers and pre-norm
// transformer blocks), the prefill of the chat prompt with the adaptor rows spliced in, and the
// decoder's one-token and batched graphs (the core's). Builders only describe a graph in the
// caller's no-allocation context; a builder that cannot build logs why and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/funasr_nano/hparams.h"
#include "arch/funasr_nano/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "graph/sanm_encoder.h"

namespace sornak::funasr_nano {

struct EncoderGraph {
    ggml_tensor * features = nullptr;   // "frontend.fbank.lfr.cmvn.out" F32 [Din, T]
    ggml_tensor * positions = nullptr;  // "pe.in" F32 [Din, T]
    ggml_tensor * output = nullptr;     // "enc.tp_norm.out" [M, T]
    // Dump taps; a middle or last tap is null when it coincides with an earlier one.
    ggml_tensor * embed = nullptr;  // "enc.embed.out"
    SanmEncoderTaps taps;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t n_frames);

struct AdaptorGraph {
    ggml_tensor * input = nullptr;   // "adaptor.enc_in" F32 [E, T]
    ggml_tensor * output = nullptr;  // "adaptor.out" [L, T]
    ggml_tensor * linear1 = nullptr;
    ggml_tensor * linear2 = nullptr;
    ggml_tensor * block0 = nullptr;  // null without blocks
    ggml_cgraph * graph = nullptr;
};

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHparams & hp,
                                 int32_t n_frames);

// T = prefix + N + suffix prompt tokens; the N placeholders' rows are the adaptor's.
struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // "dec.audio_in" [D, N]; null when N is 0
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw.prefill" [V]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * with_audio = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * last_out = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t t_prompt = 0;
    int32_t n_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix, int32_t suffix, bool flash, bool last_row_only);

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t max_n_kv,
                                  bool flash);
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t_max, int32_t n_audio_max, int32_t n_batch, bool flash);
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t max_n_kv, int32_t n_batch, bool flash);

}  // namespace sornak::funasr_nano
