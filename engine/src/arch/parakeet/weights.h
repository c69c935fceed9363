// The binding of every weight tensor of a parakeet file: the FastConformer encoder's and the heads'.
#pragma once

#include <ggml.h>

#include "fastconformer/hparams.h"
#include "fastconformer/weights.h"
#include "sornak.h"

namespace sornak::parakeet {

// Looks up and checks every tensor the hyper-parameters call for (presence, type, exact shape)
// and fills `out`; sets hp->ctc_classes for a CTC head. INVALID_ARGUMENT for a null context;
// GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, fastconformer::EncoderHparams * hp,
                           fastconformer::EncoderWeights * out);

}  // namespace sornak::parakeet
