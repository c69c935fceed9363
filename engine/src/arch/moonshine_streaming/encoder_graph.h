// The moonshine-streaming encoder from raw samples to encoder frames (per-frame normalisation,
// compressor, linear embedding, two causal strided convolutions, sliding-window layers) and the
// adapter that adds each frame's learned position and projects to the decoder's width. Builders
// only describe a graph in the caller's no-allocation context; one that cannot build logs why
// and returns a record without a graph.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/weights.h"

namespace sornak::moonshine_streaming {

// Encoder frames of n samples: the frame_len frames halved twice, rounding up; 0 for fewer
// samples than one frame.
int encoder_frames(const HParams & hp, int64_t n_samples);

// The T × T additive mask of a layer's window, row = query frame i, column = key frame j: 0 when
// 0 ≤ i − j < left or 0 < j − i < right, −infinity elsewhere.
void build_swa_mask(int T, int left, int right, std::vector<float> * out);

// Whether a layer's output is named and dumped: every layer of a model of at most 8, else the
// first, the last and those at a quarter, half and three quarters.
bool dump_block_selected(int layer, int n_layers);

struct EncoderGraph {
    ggml_tensor * audio_in = nullptr;       // "enc.audio.in" F32 [n_samples]
    ggml_tensor * cmvn_out = nullptr;       // [frame_len, frames]
    ggml_tensor * comp_out = nullptr;       // [frame_len, frames]
    ggml_tensor * linear_out = nullptr;     // [d, frames]
    ggml_tensor * conv1_out = nullptr;      // [2d, frames / 2], only while dumping
    ggml_tensor * conv2_out = nullptr;      // [d, T], only while dumping
    std::vector<ggml_tensor *> masks;       // "enc.swa_mask.%d" F32 [T, T], one per layer
    std::vector<ggml_tensor *> block_outs;  // "enc.block.%d.out" of the selected layers, else null
    ggml_tensor * output = nullptr;         // "enc.final" [d, T]
    int t_enc = 0;
    ggml_cgraph * graph = nullptr;
};

// n_samples must be a positive multiple of frame_len (callers pad with zeros).
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_samples, bool flash);

struct AdapterGraph {
    ggml_tensor * encoder_in = nullptr;  // "adapter.encoder_in" F32 [d, T]
    ggml_tensor * pos_ids = nullptr;     // "adapter.pos_ids" I32 [T]: absolute frame indices
    ggml_tensor * pos_emb = nullptr;     // "adapter.pos_emb" [d, T]
    ggml_tensor * output = nullptr;      // "adapter.out" [D, T]
    ggml_cgraph * graph = nullptr;
};

AdapterGraph build_adapter_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int T);

}  // namespace sornak::moonshine_streaming
