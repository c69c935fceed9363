// The hyper-parameters of a canary model (FastConformer encoder, transformer decoder, prompt
// tokens and front end) as read from the `stt.canary.` and `stt.frontend.` keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fastconformer/hparams.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::canary {

struct CanaryHParams {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;  // type-checked only: every encoder linear layer has its bias
    // Decoder.
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;
    int32_t max_position = 0;
    int32_t vocab_size = 0;
    std::string activation;  // "relu", "silu" or "swish"
    bool pre_ln = true;      // type-checked only: the decoder is always pre-norm
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    // Tokenizer layout: code i owns the ids [lang_offsets[i], lang_offsets[i] + lang_sizes[i]).
    bool single_sp = false;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int32_t bos_id = -1;  // resolved by the load
    int32_t eos_id = -1;
    std::string prompt_format;  // "canary" or "canary2"
    // Special ids; -1 when absent.
    int32_t startoftranscript_id = -1;
    int32_t startofcontext_id = -1;
    int32_t endoftext_id = -1;
    int32_t pad_id = -1;
    int32_t nospeech_id = -1;
    int32_t pnc_id = -1;
    int32_t nopnc_id = -1;
    int32_t itn_id = -1;
    int32_t noitn_id = -1;
    int32_t timestamp_id = -1;
    int32_t notimestamp_id = -1;
    int32_t diarize_id = -1;
    int32_t nodiarize_id = -1;
    int32_t spkchange_id = -1;
    int32_t audioseparator_id = -1;
    int32_t transcribe_id = -1;
    int32_t translate_id = -1;
    // Language tokens, parallel lists in first-seen order.
    std::vector<std::string> lang_token_codes;
    std::vector<int32_t> lang_token_ids;
    std::vector<std::string> translation_pairs;  // "src>tgt"
    // Front end.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // type-checked only: the front end adds no dither
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// Reads and validates every key. INVALID_ARGUMENT for a null context; GGUF_LOAD_ERROR (logged)
// for a missing, mistyped or invalid value.
sornak_status load_hparams(const gguf_context * gguf, CanaryHParams * out);

// A special-token id stored as INT32 or UINT32. Required: absent or of another type is refused;
// optional: absent leaves *out alone, another type is refused. Both log under "canary".
sornak_status read_required_special_id(const gguf_context * gguf, const char * key, int32_t * out);
sornak_status read_optional_special_id(const gguf_context * gguf, const char * key, int32_t * out);

// The encoder in the shared FastConformer record: biases everywhere, batch-norm convolution,
// unlimited attention.
fastconformer::EncoderHparams encoder_hparams(const CanaryHParams & hp);

}  // namespace sornak::canary
