// The hyper-parameters of an ECAPA-TDNN language identifier: its front-end keys and the
// `stt.ecapa_tdnn.` keys with the checks that make a graph buildable from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "audio/mel.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::ecapa_tdnn {

inline constexpr const char * kName = "ecapa_tdnn";
// Stage 0 is the input layer, stages 1 to 3 the Res2Net blocks, stage 4 the aggregation.
inline constexpr int kStages = 5;
inline constexpr int kBlocks = 3;
inline constexpr int kRes2Scale = 8;  // chunks of a Res2Net block; the first passes through

struct Hparams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, kStages> channels{};
    std::array<int32_t, kStages> kernel_sizes{};
    std::array<int32_t, kStages> dilations{};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;  // set from the label table, not from a key

    int32_t block_channels() const { return channels[0]; }
    int32_t mfa_channels() const { return channels[4]; }
    int32_t branch_channels() const { return channels[0] / kRes2Scale; }
    // Frames a stage reads on each side of its own: dilation x (kernel - 1) / 2. Wide, since a
    // file's dilation is bounded by nothing else.
    int64_t half_field(int stage) const;
    // The stage-0 product's row length: kernel x mel bins rounded up to a multiple of 32.
    int64_t im2col_width() const;
};

// A required array of exactly five INT32 values. GGUF_LOAD_ERROR (logged) when it is absent, of
// another type or of another length.
sornak_status read_i32_array5(const gguf_context * gguf, const char * key, std::array<int32_t, kStages> * out);

// Every key, then the checks in order; the first failure is logged and answers GGUF_LOAD_ERROR.
// INVALID_ARGUMENT for a null context. n_labels is left alone.
sornak_status load_hparams(const gguf_context * gguf, Hparams * out);

// The front end the hyper-parameters describe (the file's filter bank is added by the loader).
MelConfig mel_config(const Hparams & hp);

}  // namespace sornak::ecapa_tdnn
