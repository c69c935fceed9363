// The graphs of granite_speech_nar: the conformer encoder with its mid-stack CTC head, its BPE
// head over windows of frames pooled by the frames' speech weight, and the captured layers; the
// windowed Q-Former projector; and one pass of the language model over the audio rows and the
// slot sequence, with no causal mask. Every builder only describes a graph in the caller's
// no-allocation context; one that cannot build logs why and leaves its record without a graph.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/granite_nar/hparams.h"
#include "arch/granite_nar/weights.h"
#include "graph/causal_lm_decoder.h"
#include "granite/conformer_encoder.h"

namespace sornak::granite_nar {

// Arg-max ids leave the graphs in chunks of at most this many windows or slots.
constexpr int64_t kArgmaxChunk = 256;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;            // "enc.mel_in" [Din, T]
    granite_family::BlockAttention attention;  // "enc.pos_rows", "enc.last_block_mask", "enc.zero_pad"
    ggml_tensor * captures = nullptr;          // "enc.cat_out" [H × N, T]
    ggml_tensor * ctc_logits = nullptr;        // "enc.ctc_logits" [Cout, T]
    ggml_tensor * blank_probs = nullptr;       // "enc.mid_blank_probs" [T]
    std::vector<ggml_tensor *> bpe_argmax;     // I32, one id per window, in chunks
    ggml_tensor * window_mass = nullptr;       // "enc.bpe_window_mass" [1, nw]
    int32_t n_windows = 0;
    ggml_cgraph * graph = nullptr;
    std::vector<ggml_tensor *> taps;  // "enc.input_linear.out", "enc.block.<i>.out", "enc.bpe_pooled"
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;       // "proj.enc_in" [Pd × N, T]
    ggml_tensor * pad = nullptr;          // "proj.t_pad_zero" [Ph, nwp × Bs − T], only when T falls short
    ggml_tensor * output = nullptr;       // "proj.out" [D, nwp × Q]
    ggml_tensor * qformer_out = nullptr;  // "proj.qformer.out" [Ph, Q, nwp]
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_tokens = 0;
    int32_t n_pad = 0;
};

struct DecoderGraph {
    ggml_tensor * audio_in = nullptr;     // "dec.audio_in" [D, na]
    ggml_tensor * text_ids = nullptr;     // "dec.text_ids" I32 [ns]
    ggml_tensor * positions = nullptr;    // "dec.positions" I32 [na + ns]
    ggml_tensor * logits = nullptr;       // "dec.text_logits" [V, ns], dump mode only
    std::vector<ggml_tensor *> argmax;    // I32, one id per slot, in chunks; normal mode only
    ggml_tensor * flat_embeds = nullptr;  // "dec.flat_embeds" [D, na + ns]
    ggml_cgraph * graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_slots = 0;
};

// T stacked rows through the encoder. `flash` is not read (the block attention has one form);
// `backend_name` picks the convolution paths.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHparams & hp,
                                 int32_t t, bool flash, const char * backend_name = nullptr);

// T frames of the captured layers in windows of block_size frames, block_size ÷ downsample_rate
// queries each.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHparams & hp,
                                     int32_t t);

// na audio rows followed by ns slot embeddings; the full slot logits with `full_logits` (dump
// mode), else only each slot's arg-max.
DecoderGraph build_decoder_graph(ggml_context * ctx, const LmDecoder & dec, const GraniteNarHparams & hp,
                                 int32_t n_audio, int32_t n_slots, bool flash, bool full_logits);

// Entry k of the relative rows is P + c − 1 − k.
std::vector<int32_t> relative_position_rows(int32_t c, int32_t max_pos_emb);

}  // namespace sornak::granite_nar
