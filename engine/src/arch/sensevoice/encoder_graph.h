// The sensevoice encoder graph: the four prefix rows (language, event, emotion, normalisation)
// from the prefix table before the stacked feature rows, scaled and given positions, through the
// two SAN-M stacks and the CTC head to log-probabilities. The builder only describes the graph in
// the caller's no-allocation context; when it cannot build it logs why and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/sensevoice/hparams.h"
#include "arch/sensevoice/weights.h"
#include "graph/sanm_encoder.h"

namespace sornak::sensevoice {

// Rows the prefix adds before an utterance's features.
constexpr int32_t kPrefixRows = 4;

struct EncoderGraph {
    ggml_tensor * features = nullptr;       // "frontend.fbank.lfr.cmvn.out" F32 [Di, T, B]
    ggml_tensor * lid_idx = nullptr;        // "prefix.lid_idx" I32 [1]
    ggml_tensor * event_emo_idx = nullptr;  // "prefix.event_emo_idx" I32 [2]
    ggml_tensor * textnorm_idx = nullptr;   // "prefix.textnorm_idx" I32 [1]
    ggml_tensor * positions = nullptr;      // "pe.in" F32 [Di, R]
    ggml_tensor * attn_pad_mask = nullptr;  // "batch.attn_pad_mask" F32 [R, 1, 1, B]; unequal batches only
    ggml_tensor * conv_pad_mask = nullptr;  // "batch.conv_pad_mask" F32 [1, R, B]; same
    ggml_tensor * log_probs = nullptr;      // "ctc.log_probs" [V, R, B]
    // Dump taps.
    ggml_tensor * lid_emb = nullptr;        // "enc.prefix.lid_emb"
    ggml_tensor * event_emo_emb = nullptr;  // "enc.prefix.event_emo_emb"
    ggml_tensor * textnorm_emb = nullptr;   // "enc.prefix.textnorm_emb"
    ggml_tensor * with_prefix = nullptr;    // "enc.input.with_prefix"
    ggml_tensor * embed = nullptr;          // "enc.embed.out"
    SanmEncoderTaps taps;
    ggml_tensor * logits = nullptr;  // "ctc.logits.raw"
    ggml_cgraph * graph = nullptr;
    int32_t rows = 0;  // R = T + 4
};

// T rows per utterance (the longest one's in a batch), B utterances; with B > 1 and unequal
// lengths the graph takes the two padding masks and attends without flash attention.
EncoderGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHparams & hp,
                                 int32_t n_frames, int32_t n_batch, bool unequal_lengths);

}  // namespace sornak::sensevoice
