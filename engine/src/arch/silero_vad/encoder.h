// The backend half of a block of frames: the framing of the audio into STFT windows, and one graph
// that takes the windows through the magnitude STFT, the four unrolled convolutions with ReLU and
// the LSTM input projection.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/silero_vad/model.h"
#include "sornak.h"

namespace sornak::silero_vad {

// The graph of `width` frames in `ctx` (a no-allocation context); "fe.windows" is its input and
// "dec.gates_in" its output. With dumping on, the magnitudes and encoder outputs stay outputs too.
BlockGraph build_block_graph(ggml_context * ctx, const Model & m, int width);

// Windows of `d` frames of pcm into the session's STFT input (already zeroed for the block),
// each frame behind the previous frame's context tail and before its reflect padding; the tail
// moves on to the last frame's.
void frame_block(const Model & m, Session & s, const float * pcm, int d);

// Computes the block's graph (built again when the width changed) and reads the gate inputs of
// its `d` real frames; 7 for a context, scheduler or allocation failure, 8 when compute fails.
sornak_status encode_block(const Model & m, Session & s, int width, int d);

}  // namespace sornak::silero_vad
