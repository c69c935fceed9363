// Handles of a cohere_asr model's weight tensors (they live in the model's weight context) and the
// binding that checks each against the hyper-parameters.
#pragma once

#include <ggml.h>

#include <vector>

#include "arch/cohere/hparams.h"
#include "fastconformer/weights.h"
#include "graph/encdec_decoder.h"
#include "sornak.h"

namespace sornak::cohere {

// The core decoder layer: self-attention (norm1), cross-attention (norm2), feed-forward (norm3).
using CohereDecoderBlock = EncDecDecoderLayer;

struct CohereWeights {
    // The FastConformer encoder is the one parakeet binds: only its pre-encode and blocks are
    // filled. After the load each block's query bias is empty (fused into pos_bias_u / _v) and its
    // folded batch norm is set.
    fastconformer::EncoderWeights encoder;
    ggml_tensor * enc_dec_proj_w = nullptr;  // (d, D)
    ggml_tensor * enc_dec_proj_b = nullptr;
    ggml_tensor * token_embd = nullptr;  // (D, V); also the output head
    ggml_tensor * pos_enc = nullptr;     // (D, S)
    ggml_tensor * embed_norm_w = nullptr;
    ggml_tensor * embed_norm_b = nullptr;
    std::vector<CohereDecoderBlock> dec_blocks;
    ggml_tensor * final_norm_w = nullptr;
    ggml_tensor * final_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;  // (V)
};

// The encoder's hyper-parameters in the record the shared FastConformer code reads.
fastconformer::EncoderHparams encoder_hparams(const CohereHParams & hp);

// Looks up and checks every tensor (presence, type, exact shape) and fills `out`; the vocabulary
// size of `hp` must already hold the tokenizer's piece count, which the embedding rows must match.
// INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged) at the first tensor that fails.
sornak_status bind_weights(ggml_context * weights, const CohereHParams & hp, CohereWeights * out);

}  // namespace sornak::cohere
