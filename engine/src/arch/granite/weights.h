// The weight tensors of a granite_speech model bound from the file's tensor table: the encoder's
// input projection and mid-stack CTC head, its conformer blocks, the Q-Former projector and the
// decoder-only language model.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/granite/hparams.h"
#include "graph/causal_lm_decoder.h"
#include "granite/conformer_encoder.h"
#include "sornak.h"

namespace sornak::granite {

using EncoderBlock = granite_family::EncoderBlockWeights;

// One Q-Former layer, "proj.qformer.blocks.<n>.": 26 tensors, P the projector width, E the
// encoder output width it reads.
struct ProjectorBlock {
    ggml_tensor * self_q_w = nullptr;  // [P, P] each, biases [P]
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;  // [P, P]
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;  // [E, P]
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;  // [E, P]
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;  // [P, P]
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;  // [P, intermediate]
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;  // [intermediate, P]
    ggml_tensor * ffn_down_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
};

using DecoderBlock = LmFileBlock;

struct GraniteWeights {
    ggml_tensor * input_linear_w = nullptr;  // [input_dim, H]
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;  // [H, output_dim]
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;  // [output_dim, H]
    ggml_tensor * ctc_bypass_b = nullptr;
    std::vector<EncoderBlock> enc_blocks;
    ggml_tensor * query = nullptr;          // [P, 3, 1]
    ggml_tensor * proj_linear_w = nullptr;  // [P, D]
    ggml_tensor * proj_linear_b = nullptr;
    ggml_tensor * final_norm_w = nullptr;  // [P]
    ggml_tensor * final_norm_b = nullptr;
    std::vector<ProjectorBlock> prj_blocks;
    ggml_tensor * token_embd = nullptr;  // [D, V]
    std::vector<DecoderBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [D]
    ggml_tensor * output = nullptr;       // [D, V]; null when tied
};

// Binds every tensor in table order through check_tensor; the first missing, mistyped or
// misshapen one stops with GGUF_LOAD_ERROR (logged), as does a decoder block whose gate and up
// differ in type. INVALID_ARGUMENT for a null context.
sornak_status bind_weights(ggml_context * weight_ctx, const GraniteHparams & hp, GraniteWeights * weights);

}  // namespace sornak::granite
