// The long-form run's voice-activity head: the encoder's subsampling block, then a pointwise
// projection, a context convolution over time and a per-frame speech probability. It never
// touches the conformer blocks, so a scan costs a fraction of an encoder pass.
#pragma once

#include <ggml.h>

#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "graph/conformer.h"

namespace sornak::parakeet {

struct VadGraph {
    ggml_tensor * mel_in = nullptr;  // "vad.mel.in" (n_frames, n_mels, 1, 1)
    PreEncodeMasks masks;            // only with length masking
    ggml_tensor * pre_encode = nullptr;
    ggml_tensor * proj = nullptr;  // "vad.proj" (hidden, T)
    ggml_tensor * ctx = nullptr;   // "vad.ctx" (hidden, T)
    ggml_tensor * prob = nullptr;  // "vad.prob" (1, T)
    ggml_cgraph * graph = nullptr;
};

// An empty record (logged) when the model has no VAD head, n_frames < 1 or the graph cannot be made.
VadGraph build_vad_graph(ggml_context * ctx, const fastconformer::EncoderWeights & weights,
                         const fastconformer::EncoderHparams & hp, int n_frames, const char * backend_name);

}  // namespace sornak::parakeet
