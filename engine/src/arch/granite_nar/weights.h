// The weight tensors of a granite_speech_nar model bound from the file's tensor table: the
// encoder's input projection, CTC head and BPE window head, its conformer blocks, the windowed
// Q-Former projector and the language model whose token embedding is also its output head.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/granite_nar/hparams.h"
#include "graph/causal_lm_decoder.h"
#include "granite/conformer_encoder.h"
#include "sornak.h"

namespace sornak::granite_nar {

using EncoderBlock = granite_family::EncoderBlockWeights;

// One Q-Former layer, "prj.blocks.<j>.": cross-attention of the queries over a window's frames
// and a SiLU feed-forward, every width Ph but the feed-forward's Pm.
struct ProjectorBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;  // [Ph, Ph] each, biases [Ph]
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * o_w = nullptr;
    ggml_tensor * o_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [Ph, Pm]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [Pm, Ph]
    ggml_tensor * fc2_b = nullptr;
};

using DecoderBlock = LmFileBlock;

struct GraniteNarWeights {
    ggml_tensor * input_linear_w = nullptr;  // [Din, H]
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;  // [H, Cout]
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;  // [Cout, H]
    ggml_tensor * ctc_bypass_b = nullptr;
    ggml_tensor * ctc_bpe_w = nullptr;  // [H, Bout]
    ggml_tensor * ctc_bpe_b = nullptr;
    std::vector<EncoderBlock> enc_blocks;
    ggml_tensor * layer_projector_w = nullptr;  // [Pd × N, Ph]
    ggml_tensor * layer_projector_b = nullptr;
    ggml_tensor * out_norm_w = nullptr;  // [Ph]
    ggml_tensor * out_norm_b = nullptr;
    ggml_tensor * out_linear_w = nullptr;  // [Ph, Lm]
    ggml_tensor * out_linear_b = nullptr;
    ggml_tensor * query = nullptr;             // [Ph, Q, 1]
    ggml_tensor * window_positions = nullptr;  // [Ph, Bs, 1]
    std::vector<ggml_tensor *> layer_norm_w;   // [Pd] per captured layer
    std::vector<ggml_tensor *> layer_norm_b;
    std::vector<ProjectorBlock> prj_blocks;
    ggml_tensor * token_embd = nullptr;  // [D, V], also the output head
    std::vector<DecoderBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [D]
};

// Binds every tensor in table order through check_tensor; the first missing, mistyped or
// misshapen one stops with GGUF_LOAD_ERROR (logged), as does a decoder block whose gate and up
// differ in type. INVALID_ARGUMENT for a null context. The geometry must have passed
// check_geometry.
sornak_status bind_weights(ggml_context * weight_ctx, const GraniteNarHparams & hp, GraniteNarWeights * weights);

}  // namespace sornak::granite_nar
