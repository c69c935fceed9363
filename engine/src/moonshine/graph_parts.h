// Pieces the moonshine graphs (encoder and decoder, and the streaming architecture's decoder)
// share: the head geometry of an attention, the partial rotary embedding and dump taps.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace sornak::moonshine {

// hd values per head, padded to `padded` for the product, the first `rotary` of them rotated.
struct Heads {
    int64_t d = 0, n = 0, hd = 0, padded = 0, rotary = 0;
    float scale = 1.0f;
};

// The heads of an attention of width d_model: the padded size is hd rounded up to a multiple of
// pad_to (when above 0); the rotated size ⌊hd × factor⌋ rounded down to even.
Heads make_heads(int32_t d_model, int32_t n_heads, int32_t pad_to, float partial_rotary_factor);

// Rotates adjacent pairs of the first r values of each head of x [hd, H, n] by position × θ^(−2i/r).
ggml_tensor * rotate(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, const Heads & h, float theta);

// Names the tensor and keeps it for a dump; returns it.
ggml_tensor * tap(ggml_tensor * t, const char * name);

}  // namespace sornak::moonshine
