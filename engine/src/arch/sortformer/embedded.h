// A sortformer diarizer carried inside a parakeet model file, loaded with the parakeet model and
// driving its multi-talker runs.
#pragma once

#include "arch/parakeet/model.h"
#include "arch/sortformer/hparams.h"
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

// The conv batch-norm fold is the FastConformer's own.
using fastconformer::fold_conv_batch_norm;

}  // namespace sornak::sortformer
