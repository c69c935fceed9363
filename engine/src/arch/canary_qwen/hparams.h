// The hyper-parameters of a canary_qwen model (FastConformer encoder, its projection into the
// language model, the decoder-only language model and the front end) as read from the
// `stt.canary_qwen.` and `stt.frontend.` keys.
#pragma once

#include <cstdint>
#include <string>

#include "fastconformer/hparams.h"
#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::canary_qwen {

struct CanaryQwenHParams : speech_llm::LmDecoderFields {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    // Projection into the language model.
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    // Language model, beyond the shared fields (of which the file stores no hidden_act).
    int32_t n_tokens = 0;  // set by the load from the tokenizer
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    // Front end.
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    std::string normalize;
};

// Reads and checks every key. INVALID_ARGUMENT for a null argument; GGUF_LOAD_ERROR (logged) for a
// missing, mistyped or unsupported value.
sornak_status load_hparams(const gguf_context * gguf, CanaryQwenHParams * out);

// The encoder in the shared FastConformer record: biases everywhere, batch-norm convolution,
// unlimited attention.
fastconformer::EncoderHparams encoder_hparams(const CanaryQwenHParams & hp);

// What every decoder block reads.
using speech_llm::lm_hparams;

}  // namespace sornak::canary_qwen
