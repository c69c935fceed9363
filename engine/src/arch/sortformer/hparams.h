// The hyper-parameters of a sortformer diarizer (the `stt.sortformer.` keys and the front-end keys
// it needs), the FastConformer record they describe, and its front end's settings.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel.h"
#include "fastconformer/hparams.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::sortformer {

// The diarizer's mel band always ends here, whatever the file's front-end keys say.
inline constexpr float kMelFmax = 8000.0f;

struct SortformerHparams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;  // samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;  // read; the mel count is n_mels
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;  // read; the convolution module always uses a batch norm
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;  // read; the feed-forward activation is ReLU
    bool tf_pre_ln = false;     // only post-norm layers are supported
    int32_t n_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;  // read; the window is the symmetric Hann window
    std::string normalize;
    float dither = 0.0f;  // read; no dither is added
    float pre_emphasis = 0.0f;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_update_period = 0;
};

// Every key is required except stt.sortformer.transformer.pre_ln. INVALID_ARGUMENT for a null
// context; GGUF_LOAD_ERROR (logged) for a missing or mistyped key, a transformer width its heads
// do not divide, or a pre-norm transformer.
sornak_status load_hparams(const gguf_context * gguf, SortformerHparams * out);

// The FastConformer encoder the diarizer's hyper-parameters describe: biases and x-scaling on,
// unlimited regular attention, symmetric convolutions, batch norms.
fastconformer::EncoderHparams encoder_hparams(const SortformerHparams & hp);

// The diarizer's front end: its own geometry, pre-emphasis and normalisation, the band 0 to
// kMelFmax, constant padding, the symmetric Hann window and the frame count rounded up.
MelConfig mel_config(const SortformerHparams & hp);

// Milliseconds of one output frame (0 without a sample rate).
double frame_ms(const SortformerHparams & hp);

}  // namespace sornak::sortformer
