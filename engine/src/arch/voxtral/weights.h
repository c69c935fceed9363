// Handles of a voxtral model's weight tensors (in the model's tensor-metadata context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/voxtral/hparams.h"
#include "graph/audio_encoder_block.h"
#include "graph/causal_lm_decoder.h"
#include "sornak.h"

namespace sornak::voxtral {

// One bidirectional transformer layer of the audio encoder; its key projection has no bias.
using EncoderLayer = AudioEncoderBlock;

// One decoder layer: the file's separate gate and up matrices, and in `lm` what the core's block
// builders read (no query/key norms; its gate_up is the packed matrix made at load).
using DecoderLayer = LmFileBlock;

struct VoxtralWeights {
    ggml_tensor * conv0_w = nullptr;  // [3, M, d]
    ggml_tensor * conv0_b = nullptr;  // [d]
    ggml_tensor * conv1_w = nullptr;  // [3, d, d]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * pos_emb = nullptr;  // [d, P]
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor * proj1_w = nullptr;     // [d × s, H]
    ggml_tensor * proj2_w = nullptr;     // [H, H]
    ggml_tensor * token_embd = nullptr;  // [H, V]
    ggml_tensor * output = nullptr;      // [H, V], the head even when the file says it is tied
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// Checks every tensor in order (presence, type, exact shape) and fills `out`. INVALID_ARGUMENT
// for a null context; GGUF_LOAD_ERROR, logged, at the first tensor that fails or for a layer
// whose gate and up differ in type.
sornak_status bind_weights(ggml_context * ctx, const VoxtralHparams & hp, VoxtralWeights * out);

}  // namespace sornak::voxtral
