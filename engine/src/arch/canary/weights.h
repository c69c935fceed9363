// Handles of a canary model's weight tensors (in the model's tensor-metadata context, or the
// derived copies made at load) and the binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/canary/hparams.h"
#include "fastconformer/weights.h"
#include "graph/encdec_decoder.h"
#include "sornak.h"

namespace sornak::canary {

// The core decoder layer, under canary's name.
using DecoderLayerWeights = EncDecDecoderLayer;

struct CanaryWeights {
    // The FastConformer encoder in the shared layout; its blocks keep the batch-norm statistics
    // for the folding, which fills bn_scale / bn_shift.
    fastconformer::EncoderWeights encoder;
    ggml_tensor * enc_proj_w = nullptr;  // [De, Dd], only with encoder_decoder_proj
    ggml_tensor * enc_proj_b = nullptr;
    ggml_tensor * dec_token_emb = nullptr;  // [Dd, Nv]
    ggml_tensor * dec_pos_table = nullptr;  // [Dd, P]
    ggml_tensor * dec_embed_norm_w = nullptr;
    ggml_tensor * dec_embed_norm_b = nullptr;
    std::vector<DecoderLayerWeights> layers;
    ggml_tensor * dec_norm_w = nullptr;
    ggml_tensor * dec_norm_b = nullptr;
    ggml_tensor * dec_head_w = nullptr;  // [Dd, Nv]
    ggml_tensor * dec_head_b = nullptr;
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const CanaryHParams & hp, CanaryWeights * out);

}  // namespace sornak::canary
