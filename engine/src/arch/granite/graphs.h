// The graphs of granite_speech: the conformer encoder over stacked mel frames, the windowed
// Q-Former projector, and the decoder's prompt graph with the audio embeddings spliced in; the
// one-token step and the batched prompt and step are the core's, under this architecture's
// labels. Every builder only describes a graph in the caller's no-allocation context; one that
// cannot build logs why and leaves its record without a graph.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "granite/conformer_encoder.h"

namespace sornak::granite {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;            // "enc.mel_in" [input_dim, T]
    granite_family::BlockAttention attention;  // "enc.pos_rows", "enc.last_block_mask", "enc.zero_pad"
    ggml_tensor * output = nullptr;            // "enc.out" [H × (1 + captures), T]
    ggml_cgraph * graph = nullptr;
    // Dump taps.
    ggml_tensor * input_linear = nullptr;  // "enc.input_linear.out"
    ggml_tensor * block_first = nullptr;   // "enc.block.0.out"
    ggml_tensor * block_mid = nullptr;     // "enc.block.<L/2>.out"
    ggml_tensor * block_last = nullptr;    // "enc.block.<L-1>.out"
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;       // "proj.enc_in" [E, Te]
    ggml_tensor * enc_pad = nullptr;      // "proj.enc_pad" [E, pad], only when the frames do not fill the last window
    ggml_tensor * output = nullptr;       // "proj.out" [D, n_audio]
    ggml_tensor * qformer_out = nullptr;  // "proj.qformer.out" [P, q, n_windows]
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t n_pad = 0;
};

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;       // "dec.input_ids" I32 [T]
    ggml_tensor * audio_features = nullptr;  // "dec.audio_features" [D, n_audio]
    ggml_tensor * positions = nullptr;       // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;            // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;          // "dec.logits_raw" [V], after the last prompt position
    ggml_cgraph * graph = nullptr;
    // Dump taps.
    ggml_tensor * token_emb = nullptr;       // "dec.token_emb"
    ggml_tensor * audio_injected = nullptr;  // "dec.audio_injected"
    DecoderLayerTaps blocks;                 // "dec.block.<l>.out"
    ggml_tensor * before_head = nullptr;     // "dec.out_before_head"
    int32_t t_prompt = 0;
    int32_t n_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

// T stacked frames through the encoder. `flash` is not read (the block attention has one form);
// `backend_name` picks the convolution paths.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHparams & hp, int32_t t,
                                 bool flash, const char * backend_name = nullptr);

// Te encoder frames in windows of window_size frames, q = window_size / downsample_rate query rows
// each.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHparams & hp,
                                     int32_t te);

// The prompt of T = prefix + n_audio + suffix positions into rows 0 … T − 1 of the cache; only
// the last row goes on to the head when `last_row_only`.
PrefillGraph build_prefill_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix, int32_t suffix, bool flash,
                                 bool last_row_only = true);

DecoderStepGraph build_step_graph(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache, int32_t n_kv,
                                  bool flash);
DecoderBatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                       int32_t t, int32_t n_audio_max, int32_t n_seq, bool flash);
DecoderBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const LmDecoder & dec, const KvCache & cache,
                                                 int32_t n_kv, int32_t n_seq, bool flash);

// The relative rows and block masks of a built encoder graph, and zeros for its pad.
void upload_encoder_tables(const EncoderGraph & g, const GraniteHparams & hp);

}  // namespace sornak::granite
