// The hyper-parameters of a sensevoice model (SAN-M encoder, the prefix rows it is steered by,
// and the filter-bank front end) as read from the `stt.sensevoice.` and `stt.frontend.` keys, with
// the vocabulary size the load copies from the tokenizer.
#pragma once

#include <cstdint>
#include <string>

#include "sornak.h"

struct gguf_context;

namespace sornak::sensevoice {

// Rows of the prefix embedding table `enc.embed.weight`.
constexpr int32_t kPrefixTableRows = 16;

struct SenseVoiceHparams {
    // Encoder.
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
    int32_t vocab_size = 0;            // the tokenizer's
    // Front end.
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
    // Rows of the prefix table.
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// Reads the encoder keys, the nine prefix rows and the front-end keys in that order, then
// validates. INVALID_ARGUMENT for a null argument; GGUF_LOAD_ERROR, logged, for the first key or
// check that fails.
sornak_status load_hparams(const gguf_context * gguf, SenseVoiceHparams * out);

// The prefix row of a language code: its own row for zh, en, yue, ja, ko and nospeech, the
// automatic row for anything else (null, empty and "auto" included).
int32_t language_row(const SenseVoiceHparams & hp, const char * language);

// The normalisation row the run's toggle selects: without only when it is OFF.
int32_t itn_row(const SenseVoiceHparams & hp, const sornak_run_params * params);

}  // namespace sornak::sensevoice
