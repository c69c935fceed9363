// Handles of a canary_qwen model's weight tensors (in the model's tensor-metadata context, or the
// derived copies made at load) and the binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "fastconformer/weights.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "sornak.h"

namespace sornak::canary_qwen {

// One language-model block: what the causal-LM builders read (gate_up is the packed matrix made
// at load), and the file's separate gate and up matrices it is packed from.
using DecoderBlockWeights = LmFileBlock;

struct CanaryQwenWeights {
    // The FastConformer encoder in the shared layout; its blocks keep the batch-norm statistics
    // for the folding, which fills bn_scale / bn_shift.
    fastconformer::EncoderWeights encoder;
    ggml_tensor * proj_w = nullptr;       // [D, H]
    ggml_tensor * proj_b = nullptr;       // [H]
    ggml_tensor * token_embd = nullptr;   // [H, V], also the output projection
    ggml_tensor * output_norm = nullptr;  // [H]
    std::vector<DecoderBlockWeights> blocks;
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const CanaryQwenHParams & hp, CanaryQwenWeights * out);

}  // namespace sornak::canary_qwen
