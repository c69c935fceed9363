// The `stt.frontend.` keys of the filter-bank front end and the `<arch>.encoder.` keys of a SAN-M
// encoder, as every architecture that stores them so reads them, and the encoder checks they
// share. An architecture's hyper-parameter record derives from the field records it stores.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

struct gguf_context;

namespace sornak {

struct FbankFrontendFields {
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;  // kept; the FFT is sized from the frame length
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;  // kept
    bool upscale_samples = true;
    bool snip_edges = true;  // kept
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
};

struct SanmEncoderFields {
    int32_t enc_n_blocks = 0;  // the first layer and n_blocks − 1 main layers
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;  // kept; the FSMN padding is symmetric
    std::string enc_attention_type;
    bool enc_normalize_before = true;  // kept; every layer is pre-norm
};

// In this order: type (string), num_mels, sample_rate, n_fft, win_length, hop_length (u32s),
// window, normalize, fbank_style (strings), dither (f32), upscale_samples and snip_edges (optional
// bools, true), lfr_m and lfr_n (u32s). The first failure stops, logged under `name`.
sornak_status read_fbank_frontend_keys(const gguf_context * g, const char * name, FbankFrontendFields * out);

// `prefix` + n_blocks, tp_blocks, d_model, d_input, n_heads, d_ff, kernel_size, sanm_shift (u32s),
// attention_type (string) and normalize_before (optional bool, true). The first failure stops,
// logged under `name`.
sornak_status read_sanm_encoder_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                     SanmEncoderFields * out);

// At least two main layers, no negative second stack, positive widths and an odd positive kernel;
// then a d_model the heads divide. Refusals are logged under `name`.
sornak_status check_sanm_encoder_shape(const SanmEncoderFields & hp, const char * name);

}  // namespace sornak
