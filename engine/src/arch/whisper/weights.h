// Handles of a whisper model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/whisper/hparams.h"
#include "sornak.h"

namespace sornak::whisper {

struct WhisperEncoderBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;  // [d, d]
    ggml_tensor * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr;  // no bias
    ggml_tensor * attn_v_w = nullptr;
    ggml_tensor * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr;
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [d, f]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [f, d]
    ggml_tensor * fc2_b = nullptr;
};

struct WhisperDecoderBlock {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr;  // [D, D]
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;  // no bias
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;  // no bias
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;  // [D, F]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;  // [F, D]
    ggml_tensor * fc2_b = nullptr;
};

struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft/2 + 1, n_mels]
    ggml_tensor * window = nullptr;          // [n_fft]
    ggml_tensor * conv0_w = nullptr;         // [3, n_mels, d]
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;  // [3, d, d]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * enc_pos_emb = nullptr;  // [d, max_source_positions]
    ggml_tensor * enc_final_norm_w = nullptr;
    ggml_tensor * enc_final_norm_b = nullptr;
    std::vector<WhisperEncoderBlock> encoder_blocks;
    ggml_tensor * token_embd = nullptr;   // [D, V]; also the output head
    ggml_tensor * dec_pos_emb = nullptr;  // [D, max_target_positions]
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * dec_final_norm_b = nullptr;
    std::vector<WhisperDecoderBlock> decoder_blocks;
};

// Checks every tensor in order (presence, type, exact shape), each encoder block whole before the
// next, then the decoder, and fills `out`. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR
// (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const WhisperHparams & hp, WhisperWeights * out);

}  // namespace sornak::whisper
