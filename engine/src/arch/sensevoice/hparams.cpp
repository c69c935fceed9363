/*
 * Turns the file's metadata into checked hyper-parameters and maps run options to rows of the
 * prefix table. load_hparams reads three groups of keys and then validates them together, so later
 * code can use the values without testing them again. Reading and range checking of the prefix
 * rows walk one shared table, and language_row and itn_row return only values that came through
 * it.
 */
#include "arch/sensevoice/hparams.h"

#include <cstring>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/fbank_frontend_keys.h"

namespace sornak::sensevoice {
namespace {

constexpr const char * kName = "sensevoice";

// Ties a key's last part to the field it fills. A new prefix row needs an entry here, or it is
// neither read nor range checked.
struct PrefixRowKey {
    const char * key;
    int32_t SenseVoiceHparams::*field;
};

constexpr PrefixRowKey kPrefixRowKeys[] = {
    {"lang_auto", &SenseVoiceHparams::lang_auto},
    {"lang_zh", &SenseVoiceHparams::lang_zh},
    {"lang_en", &SenseVoiceHparams::lang_en},
    {"lang_yue", &SenseVoiceHparams::lang_yue},
    {"lang_ja", &SenseVoiceHparams::lang_ja},
    {"lang_ko", &SenseVoiceHparams::lang_ko},
    {"lang_nospeech", &SenseVoiceHparams::lang_nospeech},
    {"withitn", &SenseVoiceHparams::withitn},
    {"woitn", &SenseVoiceHparams::woitn},
};

// Every key is required and the first failure ends the loop, leaving later fields at their
// defaults. The entry "lang_zh" reads "stt.sensevoice.special.lang_zh".
sornak_status read_prefix_rows(const gguf_context * g, SenseVoiceHparams * hp) {
    for (const PrefixRowKey & s : kPrefixRowKeys) {
        const std::string key = std::string("stt.sensevoice.special.") + s.key;
        if (const sornak_status st = gguf_require_u32(g, key.c_str(), kName, &(hp->*s.field)); st != SORNAK_STATUS_OK)
            return st;
    }
    return SORNAK_STATUS_OK;
}

// Each of these settings has a single implementation, so a file that asks for another is refused
// at load instead of being computed with the wrong method. The comparison is exact, including
// case.
sornak_status check_names(const SenseVoiceHparams & hp) {
    if (hp.enc_attention_type != "sanm")
        return log_load_error(kName, "unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                              hp.enc_attention_type.c_str());
    if (hp.frontend_type != "kaldi_fbank_lfr")
        return log_load_error(kName, "unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                              hp.frontend_type.c_str());
    if (hp.window != "hamming")
        return log_load_error(kName, "unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                              hp.window.c_str());
    if (hp.normalize != "per_feature")
        return log_load_error(kName, "unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                              hp.normalize.c_str());
    if (hp.fbank_style != "kaldi_htk")
        return log_load_error(kName, "unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                              hp.fbank_style.c_str());
    return SORNAK_STATUS_OK;
}

// Runs from general to specific: encoder shape, positive front-end sizes, the width that links the
// two, names, then prefix rows. The first failure decides the status and the message.
sornak_status validate(const SenseVoiceHparams & hp) {
    if (const sornak_status st = check_sanm_encoder_shape(hp, kName); st != SORNAK_STATUS_OK) return st;
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 ||
        hp.lfr_m < 1 || hp.lfr_n < 1)
        return log_load_error(kName, "frontend dimensions must be positive");
    // Widened before multiplying, so large values from a file cannot overflow 32 bits. With 80
    // mels and lfr_m 7 the encoder input must be 560.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.enc_d_input != stacked)
        return log_load_error(kName, "encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                              hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    if (const sornak_status st = check_names(hp); st != SORNAK_STATUS_OK) return st;
    // The prefix rows index the embedding table in the graph: a row past it would read beyond it.
    for (const PrefixRowKey & s : kPrefixRowKeys) {
        const int32_t row = hp.*s.field;
        // With 16 table rows, 0 to 15 pass and 16 is refused.
        if (row < 0 || row >= kPrefixTableRows)
            return log_load_error(kName, "special.%s (%d) is outside the %d rows of enc.embed.weight", s.key, row,
                                  kPrefixTableRows);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// Each step runs only while the status is OK, and validation needs all three groups read. After a
// failure *hp may be partly filled, so it must not be used.
sornak_status load_hparams(const gguf_context * g, SenseVoiceHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_sanm_encoder_keys(g, "stt.sensevoice.encoder.", kName, hp);
    if (st == SORNAK_STATUS_OK) st = read_prefix_rows(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_fbank_frontend_keys(g, kName, hp);
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    return st;
}

// Codes are matched exactly, so "EN" or "en-US" falls through to the automatic row without an
// error.
int32_t language_row(const SenseVoiceHparams & hp, const char * language) {
    if (!language) return hp.lang_auto;
    const struct {
        const char * code;
        int32_t row;
    } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const auto & r : rows)
        if (std::strcmp(language, r.code) == 0) return r.row;
    return hp.lang_auto;
}

// Null parameters select the row with normalisation, as does any toggle value other than OFF.
int32_t itn_row(const SenseVoiceHparams & hp, const sornak_run_params * params) {
    return params && params->itn == SORNAK_TOGGLE_OFF ? hp.woitn : hp.withitn;
}

}  // namespace sornak::sensevoice
