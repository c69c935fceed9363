// Binding, through a TensorBinder, the blocks the speech-LLM files store alike: the audio encoder's
// transformer blocks and the language model's decoder blocks (the core's layout with separate
// gate and up matrices).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/audio_encoder_block.h"
#include "graph/causal_lm_decoder.h"
#include "model/tensor_binder.h"

namespace sornak {

// Encoder blocks 0 … n_layers − 1, each "<prefix><i>.{norm_attn, attn.q, attn.k, attn.v, attn.out,
// norm_ffn, ffn.fc1, ffn.fc2}.{weight, bias}" of width d and feed-forward width f in that order;
// without `key_bias` the key projection has no bias. False at the first failure, logged.
bool bind_audio_encoder_blocks(TensorBinder & b, const std::string & prefix, int32_t n_layers, int64_t d, int64_t f,
                               bool key_bias, std::vector<AudioEncoderBlock> * blocks);

// "dec.token_embd.weight" of any type and shape exactly [hidden, vocab]: every matrix product
// and row look-up reads it (it is also the tied head), so its rank is checked too. Null, logged as
// "<name>: missing tensor "dec.token_embd.weight"" or "<name>: dec.token_embd.weight ne[<d>]=<n>,
// expected <m>".
ggml_tensor * bind_token_embedding(ggml_context * ctx, int64_t hidden, int64_t vocab, const char * name);

struct LmBlockShape {
    int64_t hidden = 0;
    int64_t intermediate = 0;
    int64_t n_heads = 0;
    int64_t n_kv_heads = 0;
    int64_t head_dim = 0;
    bool qk_norm = true;  // the blocks have per-head query and key norms
};

// One block's tensors "<prefix>{norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o, attn.q_norm,
// attn.k_norm, ffn.gate, ffn.up, ffn.down}.weight" in that order (without the two norms unless
// shape.qk_norm), for a file whose blocks hold more tensors to bind before their checks.
void bind_lm_file_block(TensorBinder & b, const std::string & prefix, const LmBlockShape & shape, LmFileBlock * block);

// Blocks 0 … n_layers − 1, each "<prefix><i>.{norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o,
// attn.q_norm, attn.k_norm, ffn.gate, ffn.up, ffn.down}.weight" in that order (without the two
// norms unless shape.qk_norm), then its gate and
// up checked for one type ("<name>: ffn gate/up dtype mismatch at layer <i> (<gate> vs <up>)").
// False at the first failure, logged; *blocks then holds the blocks bound so far.
bool bind_lm_file_blocks(TensorBinder & b, const char * name, const std::string & prefix, int32_t n_layers,
                         const LmBlockShape & shape, std::vector<LmFileBlock> * blocks);

}  // namespace sornak
