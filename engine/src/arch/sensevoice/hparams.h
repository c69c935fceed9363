// The hyper-parameters of a sensevoice model (SAN-M encoder, the prefix rows it is steered by,
// and the filter-bank front end) as read from the `stt.sensevoice.` and `stt.frontend.` keys, with
// the vocabulary size the load copies from the tokenizer.
#pragma once

#include <cstdint>

#include "model/fbank_frontend_keys.h"
#include "sornak.h"

struct gguf_context;

namespace sornak::sensevoice {

// Rows of the prefix embedding table `enc.embed.weight`.
constexpr int32_t kPrefixTableRows = 16;

struct SenseVoiceHparams : SanmEncoderFields, FbankFrontendFields {
    int32_t vocab_size = 0;  // the tokenizer's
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
