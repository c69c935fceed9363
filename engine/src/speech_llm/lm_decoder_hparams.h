// The hyper-parameters of a speech-LLM's decoder-only language model as the family stores them
// under one key prefix ("stt.<arch>.decoder."): the block geometry, the context and the
// vocabulary. An architecture's record derives from LmDecoderFields and calls the readers and
// checks at the places its own keys and checks leave them, so that a file with several faults is
// still refused for the first.
#pragma once

#include <cstdint>
#include <string>

#include "graph/causal_lm.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::speech_llm {

struct LmDecoderFields {
    int32_t dec_n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
};

// What a file without the tie_word_embeddings key has.
enum class TieDefault { kUntied, kTied };

// Each read stops at the first key that fails, logged under `name` by the gguf_meta getters.

// `prefix` + n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim (u32s),
// hidden_act (string), rms_norm_eps and rope_theta (f32s).
sornak_status read_lm_block_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                 LmDecoderFields * out);
// `prefix` + max_position_embeddings (u32), tie_word_embeddings (optional bool), vocab_size (u32).
sornak_status read_lm_context_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                   TieDefault tie_default, LmDecoderFields * out);
// The block keys, then the context keys.
sornak_status read_lm_decoder_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                   TieDefault tie_default, LmDecoderFields * out);

// Each check refuses with GGUF_LOAD_ERROR and one line under `name`.

// "decoder hparams must be positive" for a layer count, width or head count below 1.
sornak_status check_lm_sizes(const char * name, const LmDecoderFields & dec);
// check_lm_sizes, then "n_heads (N) not divisible by n_kv_heads (K)".
sornak_status check_lm_heads(const char * name, const LmDecoderFields & dec);
// check_lm_heads, then "unsupported decoder hidden_act "A" (only silu/swish)": the blocks'
// feed-forward is SwiGLU.
sornak_status check_lm_decoder(const char * name, const LmDecoderFields & dec);
// "decoder head_dim (N) must be even for the rotary embedding".
sornak_status check_lm_rotary_width(const char * name, const LmDecoderFields & dec);

// What every decoder block reads; the scales keep their defaults.
LmHparams lm_hparams(const LmDecoderFields & dec);

}  // namespace sornak::speech_llm
