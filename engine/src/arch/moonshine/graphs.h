// The moonshine graphs: the encoder over raw samples, the cross keys and values of its output, the
// decoder over a few tokens, and the one-token step graphs (single and batched) that serve every
// step of a decode. Builders only describe a graph in the caller's no-allocation context; a
// builder that cannot build returns a record without a graph (after logging why, where it says).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine/hparams.h"
#include "arch/moonshine/kv_cache.h"
#include "arch/moonshine/weights.h"
#include "moonshine/decoder_graphs.h"

namespace sornak::moonshine {

// Encoder frames of n_samples after the three unpadded convolutions; 0 when the audio is too short.
int encoder_frames(const MoonshineHParams & hp, int64_t n_samples);

struct EncoderGraph {
    ggml_tensor * audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor * pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]: 0 … T_enc − 1
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * groupnorm_out = nullptr;
    ggml_tensor * conv2_out = nullptr;
    ggml_tensor * conv3_out = nullptr;
    std::vector<ggml_tensor *> block_outs;  // "enc.block.%d.out"
    ggml_tensor * output = nullptr;         // "enc.final" [D, T_enc]
    int t_enc = 0;
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash);

// The model's decoder as the shared decoder builders read it.
DecoderView decoder_view(const MoonshineWeights & w, const MoonshineHParams & hp);

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc);
// n sequences of T_max frames each; builds nothing, silently, for non-positive sizes.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int T_max, int n);

// T tokens at positions n_past … n_past + T − 1 over T_enc cross rows; their keys and values are
// written into the cache.
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n_tokens, int n_past, int T_enc,
                                    bool want_argmax, bool flash);

StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int window, int T_enc, bool flash);

BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          const MoonshineKvCache & cache, int window, int T_max, int n, bool flash);

}  // namespace sornak::moonshine
