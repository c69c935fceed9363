// The decoder-only language model of a synthetic speech-LLM file: the core's block layout under
// the tensor names "dec.token_embd.weight", "dec.output_norm.weight" and
// "<block_prefix><i>.{norm_attn, norm_ffn, attn.q, attn.k, attn.v, attn.o, attn.q_norm,
// attn.k_norm, ffn.gate, ffn.up, ffn.down}.weight", with a tied output head; designed weights that
// force what it answers; and its weights as the numpy arrays the causal-LM reference reads.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/numpy_ref.h"
#include "support/parakeet_fixture.h"

namespace sornak::test {

using DesignedValues = std::map<std::string, std::vector<float>>;

struct DecoderLmFixture {
    int n_layers = 2;
    int hidden = 32;
    int intermediate = 48;
    int n_heads = 4;
    int n_kv_heads = 2;
    int head_dim = 8;
    int64_t vocab = 0;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    // Scales of the attention scores (0: 1 / sqrt(head_dim)), each block branch, the input rows
    // and the logits.
    float attn_scale = 0.0f;
    float residual_scale = 1.0f;
    float embed_scale = 1.0f;
    float logit_scale = 1.0f;
    ggml_type matrix = GGML_TYPE_F32;
    std::string block_prefix = "dec.blocks.";  // "dec.layers." in some families' files
    bool qk_norm = true;                       // the blocks have attn.q_norm and attn.k_norm
    bool own_head = false;  // "dec.output.weight" [H, V] after the embedding, instead of the tied head

    // Every tensor, in the order of the decoder's weight table: embedding (and head), the blocks,
    // output norm.
    std::vector<FixtureTensor> tensors() const;

    // Values under which the model answers each token of `cycle` with the next one (the last with
    // the first), whatever came before: the attention outputs are silenced, the embeddings of the
    // cycle lie on a circle, and the last block's feed-forward turns the circle by one place. The
    // output head, being the embedding matrix (or a copy of it), then reads the successor. Written
    // into `out`.
    void successor_cycle(const std::vector<int32_t> & cycle, DesignedValues * out) const;

    // Arrays named as the reference's decoder reads them ("E", "norm", "<layer>.wq", ...; the gate
    // and up matrices joined as "<layer>.gate_up", an own head as "head"), from the values a fixture
    // writes.
    std::map<std::string, Array> reference_arrays(
        const std::function<std::vector<float>(const std::string &)> & values) const;
    // The Python dict of the block geometry the reference takes.
    std::string reference_hparams() const;
};

}  // namespace sornak::test
