/*
 * Reads canary's hyperparameters, special token ids, language tables and audio frontend settings
 * from GGUF metadata, and rejects combinations the engine does not implement. load_hparams drives
 * the readers one after another into a single CanaryHParams and stops at the first error; the
 * checks across fields run last, on the filled record. Most keys are required, some have defaults,
 * and the per-language layout is dropped quietly when it is inconsistent. The encoder builder
 * later gets its own view of the same record through encoder_hparams.
 */
#include "arch/canary/hparams.h"

#include <gguf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::canary {
namespace {

constexpr const char * kName = "canary";

// Declared separately because GCC does not accept the attribute in this position on a definition.
// It makes the compiler check the arguments against the format string, as it does for printf.
sornak_status fail(const char * format, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and always returns the load error, so a check can report and leave in one
// return statement. vsnprintf cuts text beyond 639 characters and still terminates it.
sornak_status fail(const char * format, ...) {
    char text[640];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_message(kLogError, "canary: %s", text);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// Each tuple holds the key's suffix, the value to use when the key is absent, and the destination.
// An error ends the loop at once, with the fields before it already written.
sornak_status optional_bools(const gguf_context * g, const std::string & prefix,
                             std::initializer_list<std::tuple<const char *, bool, bool *>> fields) {
    for (const auto & [key, def, field] : fields) {
        const std::string full = prefix + key;
        if (const sornak_status st = gguf_optional_bool(g, full.c_str(), kName, def, field); st != SORNAK_STATUS_OK)
            return st;
    }
    return SORNAK_STATUS_OK;
}

// Every read after the first is guarded by st, so the first error skips the remaining groups and
// is the one returned. Keys are looked up by prefix plus suffix, such as
// "stt.canary.encoder.n_layers".
sornak_status read_model_keys(const gguf_context * g, CanaryHParams * hp) {
    sornak_status st = gguf_require_u32s(g, "stt.canary.encoder.", kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"d_ff", &hp->enc_d_ff},
                                          {"conv_kernel", &hp->conv_kernel},
                                          {"subsampling_factor", &hp->subsampling_factor},
                                          {"subsampling_channels", &hp->subsampling_channels},
                                          {"pos_emb_max_len", &hp->pos_emb_max_len}});
    if (st == SORNAK_STATUS_OK) st = optional_bools(g, "stt.canary.encoder.", {{"use_bias", false, &hp->use_bias}});
    if (st == SORNAK_STATUS_OK) {
        st = gguf_require_u32s(g, "stt.canary.decoder.", kName,
                               {{"n_layers", &hp->dec_n_layers},
                                {"d_model", &hp->dec_d_model},
                                {"n_heads", &hp->dec_n_heads},
                                {"d_ff", &hp->dec_d_ff},
                                {"max_position", &hp->max_position},
                                {"vocab_size", &hp->vocab_size}});
    }
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, "stt.canary.decoder.activation", kName, &hp->activation);
    if (st == SORNAK_STATUS_OK) {
        // The defaults differ: a model without these keys is taken as pre_ln, with neither learned
        // positions nor an encoder-decoder projection.
        st = optional_bools(g, "stt.canary.decoder.",
                            {{"pre_ln", true, &hp->pre_ln},
                             {"learn_positional_encodings", false, &hp->learn_positional_encodings},
                             {"encoder_decoder_proj", false, &hp->encoder_decoder_proj}});
    }
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.canary.tokenizer.prompt_format", kName, &hp->prompt_format);
    if (st == SORNAK_STATUS_OK) st = optional_bools(g, "stt.canary.tokenizer.", {{"single_sp", false, &hp->single_sp}});
    return st;
}

// Per-language sub-vocabularies: kept only when the three lists agree; no error otherwise.
void read_language_layout(const gguf_context * g, CanaryHParams * hp) {
    // Cleared first so that an early return leaves three empty lists, even if the record was
    // filled before.
    hp->lang_codes.clear();
    hp->lang_offsets.clear();
    hp->lang_sizes.clear();
    // Depends on single_sp, so read_model_keys must have run. An absent list of codes and an
    // unreadable one are treated alike.
    if (hp->single_sp || gguf_try_string_array(g, "stt.canary.tokenizer.lang_codes", &hp->lang_codes) != kRead) return;
    const bool both = gguf_try_i32_array(g, "stt.canary.tokenizer.lang_offsets", &hp->lang_offsets) == kRead &&
                      gguf_try_i32_array(g, "stt.canary.tokenizer.lang_sizes", &hp->lang_sizes) == kRead;
    // The lists are parallel: entry i of each belongs to the same language. Four codes with three
    // offsets would leave one language without a range, so all three lists are emptied together.
    if (!both || hp->lang_offsets.size() != hp->lang_codes.size() || hp->lang_sizes.size() != hp->lang_codes.size()) {
        hp->lang_codes.clear();
        hp->lang_offsets.clear();
        hp->lang_sizes.clear();
    }
}

// A missing required id fails the load, while a missing optional id is accepted. A key of the
// wrong type is an error in both groups. A new token needs one more row in the matching table.
sornak_status read_special_ids(const gguf_context * g, CanaryHParams * hp) {
    const std::string s = "stt.canary.special.";
    const std::pair<const char *, int32_t *> required[] = {
        {"startoftranscript_id", &hp->startoftranscript_id},
        {"endoftext_id", &hp->endoftext_id},
        {"pad_id", &hp->pad_id},
    };
    for (const auto & [key, field] : required) {
        const std::string full = s + key;
        if (const sornak_status st = read_required_special_id(g, full.c_str(), field); st != SORNAK_STATUS_OK)
            return st;
    }
    const std::pair<const char *, int32_t *> optional[] = {
        {"startofcontext_id", &hp->startofcontext_id},
        {"nospeech_id", &hp->nospeech_id},
        {"pnc_id", &hp->pnc_id},
        {"nopnc_id", &hp->nopnc_id},
        {"itn_id", &hp->itn_id},
        {"noitn_id", &hp->noitn_id},
        {"timestamp_id", &hp->timestamp_id},
        {"notimestamp_id", &hp->notimestamp_id},
        {"diarize_id", &hp->diarize_id},
        {"nodiarize_id", &hp->nodiarize_id},
        {"spkchange_id", &hp->spkchange_id},
        {"audioseparator_id", &hp->audioseparator_id},
        {"transcribe_id", &hp->transcribe_id},
        {"translate_id", &hp->translate_id},
    };
    for (const auto & [key, field] : optional) {
        const std::string full = s + key;
        if (const sornak_status st = read_optional_special_id(g, full.c_str(), field); st != SORNAK_STATUS_OK)
            return st;
    }
    return SORNAK_STATUS_OK;
}

// Language tokens of every code the tokenizer layout or the language list names, once each.
sornak_status read_language_tokens(const gguf_context * g, CanaryHParams * hp) {
    // Codes from the tokenizer layout come first and general.languages follows, which fixes the
    // order of the resulting tokens. A list that cannot be read simply contributes no codes.
    std::vector<std::string> codes, listed;
    if (gguf_try_string_array(g, "stt.canary.tokenizer.lang_codes", &listed) == kRead)
        codes.insert(codes.end(), listed.begin(), listed.end());
    listed.clear();
    if (gguf_try_string_array(g, "general.languages", &listed) == kRead)
        codes.insert(codes.end(), listed.begin(), listed.end());
    hp->lang_token_codes.clear();
    hp->lang_token_ids.clear();
    std::vector<std::string> seen;
    for (const std::string & code : codes) {
        // The two lists usually overlap. With en, de in the first and en, fr in the second, the
        // lookups are en, de, fr, so no code gets two entries. The lists are short enough for a
        // linear search.
        if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
        seen.push_back(code);
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        // Each continue here moves on to the next code, not just out of the switch. An absent key
        // adds to neither vector and a read one adds to both, so index i always pairs a code with
        // its id.
        switch (gguf_try_int(g, key.c_str(), &id)) {
            case kAbsent:
                continue;
            case kRead:
                hp->lang_token_codes.push_back(code);
                hp->lang_token_ids.push_back(id);
                continue;
            default:
                log_message(kLogError, "%s: %s wrong type", kName, key.c_str());
                return SORNAK_STATUS_GGUF_LOAD_ERROR;
        }
    }
    hp->translation_pairs.clear();
    // An absent list is fine and leaves no pairs. The comparison works only while kAbsent orders
    // below kRead and the failures order above it.
    if (gguf_try_string_array(g, "stt.translation.pairs", &hp->translation_pairs) > kRead) {
        log_message(kLogError, "%s: stt.translation.pairs wrong type", kName);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Apart from pad_mode every frontend key is required. Reading only stores the values; whether they
// are supported is decided in validate.
sornak_status read_frontend(const gguf_context * g, CanaryHParams * hp) {
    const std::string f = "stt.frontend.";
    auto str = [&](const char * key, std::string * out) {
        // The temporary key string lives until the call returns, so the pointer from c_str stays
        // valid throughout it.
        return gguf_require_string(g, (f + key).c_str(), kName, out);
    };
    auto real = [&](const char * key, float * out) { return gguf_require_f32(g, (f + key).c_str(), kName, out); };
    sornak_status st = str("type", &hp->frontend_type);
    if (st == SORNAK_STATUS_OK) {
        st = gguf_require_u32s(g, f, kName,
                               {{"num_mels", &hp->num_mels},
                                {"sample_rate", &hp->sample_rate},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    }
    if (st == SORNAK_STATUS_OK) st = str("window", &hp->window);
    if (st == SORNAK_STATUS_OK) st = str("normalize", &hp->normalize);
    // The first pair spells out its type so that the compiler can deduce the element type for the
    // bare braces after it. Once st holds an error the remaining rounds do nothing.
    for (const auto & [key, field] : {std::pair<const char *, float *>{"dither", &hp->dither},
                                      {"pre_emphasis", &hp->pre_emphasis},
                                      {"f_min", &hp->f_min},
                                      {"f_max", &hp->f_max}}) {
        if (st == SORNAK_STATUS_OK) st = real(key, field);
    }
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, (f + "pad_mode").c_str(), kName, "reflect", &hp->pad_mode);
    return st;
}

// Checks values that were read successfully but may not fit together or may not be implemented. It
// reports the first problem found and changes nothing in the record.
sornak_status validate(const CanaryHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return fail("encoder hparams must be positive");
    }
    // Attention splits the width evenly between the heads: 1024 with 8 heads gives 128 each, while
    // 1024 with 6 leaves a remainder of 4 and is refused. The positive check above must come
    // first, because zero heads would make this a division by zero.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1 ||
        hp.vocab_size < 1) {
        return fail("decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // silu and swish are two names for one function, so both are accepted and lead to the same
    // decoder graph.
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
        return fail("unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                    hp.activation.c_str());
    }
    if (hp.frontend_type != "mel")
        return fail("unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann") return fail("unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature") return fail("unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    // A power of two shares no bits with the number below it: 512 & 511 is 0, while 400 & 399 is
    // 384 and is refused.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) return fail("frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return fail("unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return fail("unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// Stores the id through out and returns OK only when the key was read. Absence and a wrong type
// get separate messages but the same status, so only the log tells them apart.
sornak_status read_required_special_id(const gguf_context * g, const char * key, int32_t * out) {
    switch (gguf_try_int(g, key, out)) {
        case kRead:
            return SORNAK_STATUS_OK;
        case kAbsent:
            log_message(kLogError, "%s: required special-token KV missing: %s", kName, key);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
        default:
            log_message(kLogError, "%s: special-token KV %s has wrong type", kName, key);
            return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
}

sornak_status read_optional_special_id(const gguf_context * g, const char * key, int32_t * out) {
    // Accepts both a read key and an absent one, relying on the same result order as the
    // translation pairs check.
    if (gguf_try_int(g, key, out) <= kRead) return SORNAK_STATUS_OK;
    log_message(kLogError, "%s: optional special-token KV %s has wrong type", kName, key);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// The order matters: read_language_layout needs single_sp from read_model_keys, and validate needs
// every group filled in. After an error the record may be partly written, so callers must not use
// it.
sornak_status load_hparams(const gguf_context * g, CanaryHParams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_model_keys(g, hp);
    if (st != SORNAK_STATUS_OK) return st;
    // The only reader without a status, since a bad layout leaves empty lists instead of failing
    // the load.
    read_language_layout(g, hp);
    if ((st = read_special_ids(g, hp)) != SORNAK_STATUS_OK) return st;
    if ((st = read_language_tokens(g, hp)) != SORNAK_STATUS_OK) return st;
    if ((st = read_frontend(g, hp)) != SORNAK_STATUS_OK) return st;
    return validate(*hp);
}

// Derives the shared encoder's parameters from the canary record on each call, so nothing has to
// be kept in step with it. build_encoder_graph passes the result to the fastconformer builder.
fastconformer::EncoderHparams encoder_hparams(const CanaryHParams & hp) {
    return fastconformer::biased_batch_norm_encoder(hp);
}

}  // namespace sornak::canary
