// What sortformer exports to an architecture that carries its diarizer inside its own model file
// (parakeet, whose multi-talker runs it drives): the diarizer record and its load, the front end's
// settings (hparams.h) and the streaming forward with its settings and speaker cache (stream.h).
// It is the one sortformer header another architecture includes.
#pragma once

#include "arch/sortformer/hparams.h"
#include "arch/sortformer/stream.h"
#include "arch/sortformer/weights.h"
#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::sortformer {

struct EmbeddedDiarizer {
    SortformerHparams hparams;
    fastconformer::EncoderHparams encoder;
    fastconformer::EncoderWeights encoder_weights;  // pre-encode and blocks only
    SortformerHeadWeights head;
};

// Reads the hyper-parameters and binds the encoder and head tensors under `prefix`. The parakeet
// load places the weights, folds the batch norms and builds the front end.
sornak_status load_embedded(const gguf_context * gguf, ggml_context * weights, const char * prefix,
                            EmbeddedDiarizer * out);

}  // namespace sornak::sortformer
