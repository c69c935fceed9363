// The FastConformer record: the encoder's hyper-parameters, with the decoder head, optional heads
// and front end of a parakeet model (whose load fills every field from its `stt.parakeet.` and
// `stt.frontend.` keys). The other architectures of the family fill the encoder's fields from
// their own records and leave the rest at their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sornak.h"

namespace sornak::fastconformer {

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };

enum AttContextStyle : int32_t { kAttRegular = 0, kAttChunkedLimited = 1, kAttChunkedLimitedWithRc = 2 };

enum ConvNormType : int32_t { kConvBatchNorm = 0, kConvLayerNorm = 1 };

struct EncoderHparams {
    HeadKind head_kind = kHeadTdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;           // depthwise kernel of the convolution module
    int32_t subsampling_factor = 0;    // the encoder graph builds only 8
    int32_t subsampling_channels = 0;  // channels of the pre-encode convolutions
    int32_t pos_emb_max_len = 0;       // kept; the encoder graph does not use it
    bool use_bias = false;             // linear and convolution layers of the blocks have biases
    bool xscaling = false;             // pre-encode output multiplied by sqrt(d_model)
    int32_t att_context_left = -1;     // attention context in encoder frames; -1 unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_menu;  // (left, right); entry 0 is the pair above
    std::vector<int32_t> att_chunk_left_menu;                   // buffered-streaming menus
    std::vector<int32_t> att_chunk_chunk_menu;
    std::vector<int32_t> att_chunk_right_menu;
    AttContextStyle att_context_style = kAttRegular;
    int32_t conv_context_left = -1;  // convolution padding; -1: symmetric (conv_kernel - 1) / 2
    int32_t conv_context_right = -1;
    ConvNormType conv_norm_type = kConvBatchNorm;
    int32_t pre_encode_cache_size = 0;  // cache-aware streaming
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t predictor_hidden = 0;  // LSTM predictor of the transducer heads
    int32_t predictor_layers = 0;
    int32_t predictor_vocab = 0;  // token classes including the blank
    int32_t joint_hidden = 0;
    int32_t joint_extra_outputs = 0;    // TDT: one duration logit per duration
    std::string joint_activation;       // "relu", "sigmoid" or "tanh"
    std::vector<int32_t> durations;     // TDT duration values in file order
    int32_t max_symbols = 10;           // TDT symbol cap; 10 for RNN-T; 0 for CTC
    bool symbol_budget_global = false;  // TDT symbol budget counted over the utterance
    bool length_masking = false;        // "kestrel" or "transformers"
    bool transformers_masking = false;  // the "transformers" variant
    bool has_vad = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;  // long-form segmenter
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    std::string frontend_type;  // "mel"
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    int32_t ctc_classes = 0;  // CTC head: vocabulary + 1, set while binding head.ctc.weight
    bool has_prompt = false;  // language-prompt MLP
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;  // kept; no run reads it
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;  // language codes of the prompt dictionary
    std::vector<int32_t> prompt_indices;      // prompt id of each locale
    int32_t prompt_auto_id = -1;              // prompt used when a run names no language; -1 none
    bool has_spk_kernel = false;
    std::string spk_kernel_type;             // "ff"
    std::vector<int32_t> spk_kernel_layers;  // blocks that receive the injection (only 0)
    bool add_bg_spk_kernel = false;
};

// The encoder of the architectures that keep a FastConformer beside their own decoder (their records
// name the fields enc_n_layers, enc_d_model, ...): biases everywhere, batch-norm convolution,
// unlimited attention.
template <class Hparams>
EncoderHparams biased_batch_norm_encoder(const Hparams & hp) {
    EncoderHparams e;
    e.head_kind = kHeadCtc;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.subsampling_channels = hp.subsampling_channels;
    e.pos_emb_max_len = hp.pos_emb_max_len;
    e.use_bias = true;
    e.conv_norm_type = kConvBatchNorm;
    e.num_mels = hp.num_mels;
    e.sample_rate = hp.sample_rate;
    e.n_fft = hp.n_fft;
    e.win_length = hp.win_length;
    e.hop_length = hp.hop_length;
    return e;
}

// Refuses (logged) a mel band reaching above the Nyquist frequency of the sample rate, whose
// filters would stay empty.
sornak_status check_band_fits(int32_t sample_rate, float f_max);

// The encoder counts its graph loops over and divides by, each at least 1 and the heads dividing
// d_model, then the convolution padding (check_conv_padding), for the architectures whose own
// checks leave them open; the keys are `prefix` followed by n_layers, d_model, n_heads, d_ff,
// conv_kernel, subsampling_factor and subsampling_channels.
sornak_status check_encoder_counts(const EncoderHparams & hp, const char * name, const std::string & prefix);

// The convolution module keeps the frame count only when its padding adds up to the kernel less
// one: conv_context_left + conv_context_right = conv_kernel - 1, or, when either is negative (the
// symmetric (K - 1) / 2 on both sides), an odd kernel. Keys as above.
sornak_status check_conv_padding(const EncoderHparams & hp, const char * name, const std::string & prefix);

// A count of frames (or mel bins) after `stages` of the stride-2 pre-encode stages (3: the whole
// subsampling).
int64_t subsampled_count(const EncoderHparams & hp, int64_t n, int stages = 3);

// The frequency extent left after the three stride-2 pre-encode stages.
int64_t pre_encode_freq_extent(const EncoderHparams & hp);

}  // namespace sornak::fastconformer
