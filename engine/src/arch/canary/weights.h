// Handles of a canary model's weight tensors (in the model's tensor-metadata context, or the
// derived copies made at load) and the binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/canary/hparams.h"
#include "arch/parakeet/weights.h"
#include "sornak.h"

namespace sornak::canary {

struct DecoderLayerWeights {
    ggml_tensor * norm1_w = nullptr;
    ggml_tensor * norm1_b = nullptr;
    ggml_tensor * self_q_w = nullptr;  // [Dd, Dd]
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_o_w = nullptr;
    ggml_tensor * self_o_b = nullptr;
    ggml_tensor * norm2_w = nullptr;
    ggml_tensor * norm2_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_o_w = nullptr;
    ggml_tensor * cross_o_b = nullptr;
    ggml_tensor * norm3_w = nullptr;
    ggml_tensor * norm3_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;  // [Dd, Fd]
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;  // [Fd, Dd]
    ggml_tensor * ffn_down_b = nullptr;
};

struct CanaryWeights {
    // The FastConformer encoder in the shared layout; its blocks keep the batch-norm statistics
    // for the folding, which fills bn_scale / bn_shift.
    parakeet::EncoderWeights encoder;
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
