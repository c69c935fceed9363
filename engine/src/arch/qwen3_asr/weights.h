// Handles of a qwen3_asr model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "graph/audio_encoder_block.h"
#include "graph/causal_lm.h"
#include "graph/causal_lm_decoder.h"
#include "sornak.h"

namespace sornak::qwen3_asr {

// One transformer block of the audio encoder.
using EncoderBlock = AudioEncoderBlock;

// One decoder block: the file's separate gate and up matrices, and in `lm` what the core's block
// builders read (its gate_up is the packed matrix made at load).
using DecoderBlock = LmFileBlock;

struct Weights {
    ggml_tensor * conv_w[3] = {};        // [3, 3, 1, Ch], then [3, 3, Ch, Ch]
    ggml_tensor * conv_b[3] = {};        // [Ch]
    ggml_tensor * conv_out_w = nullptr;  // [Ch × Mq, D]
    std::vector<EncoderBlock> enc_blocks;
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    ggml_tensor * proj1_w = nullptr;  // [D, D]
    ggml_tensor * proj1_b = nullptr;
    ggml_tensor * proj2_w = nullptr;  // [D, O]
    ggml_tensor * proj2_b = nullptr;
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<DecoderBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR, logged, at the first tensor that fails.
sornak_status bind_weights(ggml_context * ctx, const Hparams & hp, Weights * out);

// Mel rows left of M after the three stride-2 convolutions.
int32_t subsampled_mel_rows(const Hparams & hp);

}  // namespace sornak::qwen3_asr
