// The hyper-parameters of a granite_speech model (conformer encoder, windowed Q-Former projector,
// decoder-only language model and log-mel front end) as read from the `stt.granite.` and
// `stt.frontend.` keys, the end-of-text id the load copies from the tokenizer, and the audio
// geometry derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/causal_lm.h"
#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::granite {

struct GraniteHparams : speech_llm::LmDecoderFields {
    std::string variant;
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
    std::vector<int32_t> cat_hidden_layers;  // 1-based block numbers
    // Projector.
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;  // kept
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;  // kept
    std::string prj_position_embedding_type;
    // Decoder, beside the family's fields.
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t audio_token_id = 0;  // kept
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string mel_norm;
    bool center = true;  // kept
    // From the tokenizer: the decoder's stop token.
    int32_t eos_id = -1;
};

// Reads every key in order, then validates. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR,
// logged, for the first key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, GraniteHparams * out);

// Audio embeddings per projector window as the budget counts them: window_size / downsample_rate
// when both are at least 1, 3 when only the window is, 0 (none) when the window is below 1 or
// shorter than the downsampling.
int32_t budget_queries(const GraniteHparams & hp);

// Queries per window as the projector makes them: window_size / downsample_rate, 0 for a
// downsample rate of 0.
int32_t projector_queries(const GraniteHparams & hp);

// The longest audio whose embeddings leave 320 positions of the context, milliseconds; 0 when it
// cannot be told.
int64_t max_audio_ms(const GraniteHparams & hp);

// What every decoder block reads, multipliers included.
LmHparams lm_hparams(const GraniteHparams & hp);

// Queries the projector stores; the windows repeat them.
constexpr int32_t kStoredQueries = 3;

}  // namespace sornak::granite
