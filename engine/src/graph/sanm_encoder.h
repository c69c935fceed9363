// The SAN-M encoder as its model files lay it out: a first layer that changes the width, the main
// stack and its LayerNorm, then a second ("tp") stack and its LayerNorm; with the dump taps of
// both stacks (first, middle and last layer, each kept once).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/sanm.h"

namespace sornak {

struct SanmEncoderWeights {
    SanmLayerWeights first;              // "enc.encoders0.0", input width d_input
    std::vector<SanmLayerWeights> main;  // "enc.encoders.<i>"
    ggml_tensor * after_norm_w = nullptr;
    ggml_tensor * after_norm_b = nullptr;
    std::vector<SanmLayerWeights> tp;  // "enc.tp_encoders.<i>"
    ggml_tensor * tp_norm_w = nullptr;
    ggml_tensor * tp_norm_b = nullptr;
};

// Dump taps of one pass; a middle or last tap is null when it coincides with an earlier one.
struct SanmEncoderTaps {
    ggml_tensor * first = nullptr;       // "enc.encoders0.0.out"
    ggml_tensor * main[3] = {};          // "enc.encoders.<i>.out": first, middle, last
    ggml_tensor * after_norm = nullptr;  // "enc.after_norm.out"
    ggml_tensor * tp[3] = {};            // "enc.tp_encoders.<i>.out"
    int32_t main_index[3] = {-1, -1, -1};
    int32_t tp_index[3] = {-1, -1, -1};
    ggml_tensor * output = nullptr;  // "enc.tp_norm.out"
};

// The taps of a stack of `count` layers: layer 0, count / 2 and count − 1, each kept once.
void sanm_stack_tap_indices(int32_t count, int32_t out[3]);

namespace sanm {

// x (d_input, T, B) through the whole encoder: (d_model, T, B), named "enc.tp_norm.out".
ggml_tensor * encoder(ggml_context * ctx, ggml_tensor * x, const SanmEncoderWeights & w, const SanmAttnParams & p,
                      SanmEncoderTaps * taps);

// Adds every tap to the graph (so that the dumps find them computed).
void expand_taps(ggml_cgraph * graph, const SanmEncoderTaps & taps);

// Writes the taps under their names, with the stages "encoder.encoders0.0", "encoder.encoders.0",
// "…mid", "…last", "encoder.after_norm", "encoder.tp_encoders.…" and "encoder.tp_norm".
void dump_taps(const SanmEncoderTaps & taps);

}  // namespace sanm
}  // namespace sornak
