// Binding the tensors of a decoder-only language model as the speech-LLM files store them: the
// token embedding (also the tied output head) and one block with separate gate and up matrices.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>

#include "graph/causal_lm_decoder.h"
#include "model/tensor_binder.h"

namespace sornak {

// "dec.token_embd.weight" of any type and shape exactly [hidden, vocab]: every matrix product
// and row look-up reads it, so its rank is checked too. Null, logged as "<name>: missing tensor
// "dec.token_embd.weight"" or "<name>: dec.token_embd.weight ne[<d>]=<n>, expected <m>".
ggml_tensor * bind_token_embedding(ggml_context * ctx, int64_t hidden, int64_t vocab, const char * name);

// prefix + "norm_attn.weight", "norm_ffn.weight", "attn.{q,k,v,o}.weight",
// "attn.{q,k}_norm.weight", "ffn.{gate,up,down}.weight", in that order, into `out` (gate and up
// into its own slots, the others into out->lm).
void bind_lm_file_block(TensorBinder & b, const std::string & prefix, const LmHparams & hp, int64_t hidden,
                        int64_t intermediate, LmFileBlock * out);

}  // namespace sornak
