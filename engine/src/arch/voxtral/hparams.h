// The hyper-parameters of a voxtral model (whisper-style audio encoder over fixed windows of
// log-mel features, a projector that stacks neighbouring encoder frames, a decoder-only language
// model and its log-mel front end) as read from the `stt.voxtral.` and `stt.frontend.` keys, with
// the values the load copies from the tokenizer, and the audio geometry the runs derive from them.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::voxtral {

struct VoxtralHparams : speech_llm::LmDecoderFields {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    // Projector.
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    // Decoder, beyond the shared fields (its tie_word_embeddings kept: the graphs always read the
    // output head).
    int32_t audio_token_id = 0;
    // From the tokenizer.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t unused_id = -1;
    int32_t n_vocab = 0;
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
    bool center = true;         // kept
    std::string mel_norm;       // kept
    int32_t chunk_length = 0;   // seconds per window; 0: 30
    int32_t n_samples = 0;      // samples per window; 0: chunk_length × sample rate
    int32_t nb_max_frames = 0;  // mel frames per window; 0: samples per window ÷ hop
};

// Reads every key in table order, then validates. INVALID_ARGUMENT for a null context;
// GGUF_LOAD_ERROR, logged, for the first key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, VoxtralHparams * out);

// What every decoder block reads.
using speech_llm::lm_hparams;

// How the runs cut audio into encoder windows.
struct AudioGeometry {
    int64_t chunk_samples = 0;     // samples per window
    int64_t chunk_frames = 0;      // mel frames per window
    int32_t tokens_per_chunk = 0;  // audio tokens per window
};

AudioGeometry audio_geometry(const VoxtralHparams & hp);

}  // namespace sornak::voxtral
