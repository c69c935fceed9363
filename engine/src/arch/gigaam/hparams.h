// The gigaam hyper-parameters: the conformer encoder, the head (transducer or CTC) and the log-mel
// front end, as the model file's `stt.gigaam.` and `stt.frontend.` keys give them.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

struct gguf_context;

namespace sornak::gigaam {

enum GigaamHead : int32_t { kHeadRnnt = 0, kHeadCtc = 1 };

struct GigaamHparams {
    int32_t head_kind = kHeadRnnt;
    // Encoder.
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // stored; the encoder always subsamples by 4
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;  // stored only
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    // Transducer head.
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_n_classes = 0;   // the blank is the last class
    std::string joint_activation;  // stored; the joint always applies ReLU
    // CTC head.
    int32_t head_feat_in = 0;
    int32_t head_n_classes = 0;  // the blank is the last class
    // Front end; only the sizes take part, the rest is stored.
    std::string frontend_type;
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
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;
};

// Reads and checks every key of the model's head and front end. 1 for a null context; 4 for a
// missing or mistyped key, an unsupported head or encoder variant, mismatched head sizes, or
// front-end or encoder sizes that no run could use (each logged).
sornak_status load_hparams(const gguf_context * g, GigaamHparams * hp);

}  // namespace sornak::gigaam
