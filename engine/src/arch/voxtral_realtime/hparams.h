// The hyper-parameters of a voxtral_realtime model (a causal audio encoder with rotary positions
// and a sliding attention window, a projector that stacks neighbouring encoder frames, a
// decoder-only language model conditioned on the transcription delay, and its log-mel front end)
// as read from the `stt.voxtral_realtime.` and `stt.frontend.` keys, with the values the load
// copies from the tokenizer.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"
#include "speech_llm/lm_decoder_hparams.h"

struct gguf_context;

namespace sornak::voxtral_realtime {

struct Hparams : speech_llm::LmDecoderFields {
    // Encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t enc_max_position = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    // Projector.
    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    int32_t audio_length_per_tok = 0;
    std::string proj_hidden_act;
    // Decoder, beyond the shared fields.
    int32_t dec_sliding_window = 0;
    // Time conditioning.
    int32_t default_delay = 0;
    float time_embed_theta = 0.0f;  // kept; the frequencies come from dec.time_embed.inv_freq
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_id = 32;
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
    float global_log_mel_max = 1.5f;
    float dither = 0.0f;  // kept
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";
    bool center = true;               // kept
    std::string mel_norm = "slaney";  // kept
    int32_t chunk_length = 0;         // kept
    int32_t n_samples = 0;            // kept
    int32_t nb_max_frames = 0;        // kept
};

// Reads every key in table order, then validates. INVALID_ARGUMENT for a null context;
// GGUF_LOAD_ERROR, logged, for the first key or check that fails.
sornak_status load_hparams(const gguf_context * gguf, Hparams * out);

// What every decoder block reads.
using speech_llm::lm_hparams;

// Samples per audio token.
inline int64_t samples_per_token(const Hparams & hp) { return int64_t{hp.audio_length_per_tok} * hp.hop_length; }

}  // namespace sornak::voxtral_realtime
