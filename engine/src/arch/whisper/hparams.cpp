/*
 * Fills a WhisperHparams from the key/value metadata of a GGUF file and refuses the values and
 * combinations it does not support. load_hparams reads the model keys, then the frontend keys,
 * settles one token id that may be left out, and ends in validate_hparams. The readers walk small
 * tables of keys and destination pointers, and the first failing status ends the reading, so a
 * failed load can leave the struct partly filled. Validation depends on its order: sizes are
 * proved positive before they serve as divisors, and the vocabulary size before ids are compared
 * with it.
 */
#include "arch/whisper/hparams.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::whisper {
namespace {

constexpr const char * kName = "whisper";

// `what` is joined straight onto the word "type", so a caller's text has to start with its own
// space, as " (expected int32 array)" does.
sornak_status wrong_type(const char * key, const char * what = "") {
    log_message(kLogError, "%s: KV %s has wrong type%s", kName, key, what);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

using U32Fields = std::initializer_list<std::pair<const char *, int32_t *>>;
using StringField = std::pair<const char *, std::string *>;

// Reads the fields in table order and stops at the first failure, leaving later fields as they
// were. The table is a braced list that lives only for the call, so it must not be stored.
sornak_status require_u32s(const gguf_context * g, U32Fields fields) {
    for (const auto & [key, field] : fields)
        if (const sornak_status st = gguf_require_u32(g, key, kName, field); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// Differs from require_u32s in that an absent key does not stop the loop: read_optional_u32
// reports only a wrongly typed value as an error.
sornak_status optional_u32s(const gguf_context * g, U32Fields fields) {
    for (const auto & [key, field] : fields)
        if (const sornak_status st = read_optional_u32(g, key, field); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// The tuple order is key, default, destination. The float table in read_frontend_keys puts the
// destination before the default, so rows cannot be moved between the two unchanged.
sornak_status optional_bools(const gguf_context * g,
                             std::initializer_list<std::tuple<const char *, bool, bool *>> fields) {
    for (const auto & [key, def, field] : fields)
        if (const sornak_status st = gguf_optional_bool(g, key, kName, def, field); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// One status runs through the whole function: each group is read only while it is still OK, so the
// caller gets the first error and not a later one that would hide it.
sornak_status read_model_keys(const gguf_context * g, WhisperHparams * hp) {
    sornak_status st =
        require_u32s(g, {{"stt.whisper.encoder.n_layers", &hp->encoder_n_layers},
                         {"stt.whisper.encoder.d_model", &hp->encoder_d_model},
                         {"stt.whisper.encoder.n_heads", &hp->encoder_n_heads},
                         {"stt.whisper.encoder.ffn_dim", &hp->encoder_ffn_dim},
                         {"stt.whisper.encoder.num_mel_bins", &hp->encoder_num_mel_bins},
                         {"stt.whisper.encoder.max_source_positions", &hp->encoder_max_source_positions}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.whisper.encoder.activation", kName, &hp->encoder_activation);
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.whisper.decoder.n_layers", &hp->decoder_n_layers},
                              {"stt.whisper.decoder.d_model", &hp->decoder_d_model},
                              {"stt.whisper.decoder.n_heads", &hp->decoder_n_heads},
                              {"stt.whisper.decoder.ffn_dim", &hp->decoder_ffn_dim},
                              {"stt.whisper.decoder.max_target_positions", &hp->decoder_max_target_positions},
                              {"stt.whisper.decoder.vocab_size", &hp->decoder_vocab_size}});
    }
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.whisper.decoder.activation", kName, &hp->decoder_activation);
    // These defaults, tied embeddings and no embedding scale, are the values validate_hparams
    // accepts, so a file that names neither key is not refused for them.
    if (st == SORNAK_STATUS_OK) {
        st = optional_bools(g, {{"stt.whisper.decoder.tie_word_embeddings", true, &hp->decoder_tie_word_embeddings},
                                {"stt.whisper.decoder.scale_embedding", false, &hp->decoder_scale_embedding}});
    }
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.whisper.decoder_start_token_id", &hp->decoder_start_token_id},
                              {"stt.whisper.no_timestamps_token_id", &hp->no_timestamps_token_id}});
    }
    // Leaving these ids out is no error. load_hparams replaces a negative sot_token_id with the
    // decoder start id; the other three get no such fallback here.
    if (st == SORNAK_STATUS_OK) {
        st = optional_u32s(g, {{"stt.whisper.sot_token_id", &hp->sot_token_id},
                               {"stt.whisper.transcribe_token_id", &hp->transcribe_token_id},
                               {"stt.whisper.translate_token_id", &hp->translate_token_id},
                               {"stt.whisper.prev_sot_token_id", &hp->prev_sot_token_id}});
    }
    if (st == SORNAK_STATUS_OK) st = read_optional_i32_array(g, "stt.whisper.suppress_tokens", &hp->suppress_tokens);
    if (st == SORNAK_STATUS_OK)
        st = read_optional_i32_array(g, "stt.whisper.begin_suppress_tokens", &hp->begin_suppress_tokens);
    return st;
}

sornak_status read_frontend_keys(const gguf_context * g, WhisperHparams * hp) {
    sornak_status st = gguf_require_string(g, "stt.frontend.type", kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.frontend.num_mels", &hp->frontend_num_mels},
                              {"stt.frontend.sample_rate", &hp->frontend_sample_rate},
                              {"stt.frontend.n_fft", &hp->frontend_n_fft},
                              {"stt.frontend.win_length", &hp->frontend_win_length},
                              {"stt.frontend.hop_length", &hp->frontend_hop_length}});
    }
    // The loop does not break on an error; the status test inside turns the remaining rounds into
    // no-ops. The float loop below works the same way.
    for (const StringField & f : {StringField{"stt.frontend.window", &hp->frontend_window},
                                  StringField{"stt.frontend.normalize", &hp->frontend_normalize}}) {
        if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, f.first, kName, f.second);
    }
    // All rows must deduce the same tuple type, hence the f suffix: a plain 0.0 would make its row
    // hold a double and the list would not compile. The 8000 Hz default for f_max is half the 16
    // kHz rate that validation demands.
    for (const auto & [key, field, def] : {std::tuple{"stt.frontend.dither", &hp->frontend_dither, 0.0f},
                                           std::tuple{"stt.frontend.pre_emphasis", &hp->frontend_pre_emphasis, 0.0f},
                                           std::tuple{"stt.frontend.f_min", &hp->frontend_f_min, 0.0f},
                                           std::tuple{"stt.frontend.f_max", &hp->frontend_f_max, 8000.0f}}) {
        if (st == SORNAK_STATUS_OK) st = read_optional_f32(g, key, field, def);
    }
    // The defaults for padding, centring and mel norm are the settings validate_hparams accepts,
    // so a file may omit these keys and still pass.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_string(g, "stt.frontend.pad_mode", kName, "reflect", &hp->frontend_pad_mode);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, "stt.frontend.center", kName, true, &hp->frontend_center);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_string(g, "stt.frontend.mel_norm", kName, "slaney", &hp->frontend_mel_norm);
    if (st == SORNAK_STATUS_OK) {
        st = optional_u32s(g, {{"stt.frontend.chunk_length", &hp->frontend_chunk_length},
                               {"stt.frontend.n_samples", &hp->frontend_n_samples},
                               {"stt.frontend.nb_max_frames", &hp->frontend_nb_max_frames}});
    }
    // A capability counts as absent unless the file declares it.
    if (st == SORNAK_STATUS_OK) {
        st = optional_bools(g, {{"stt.capability.lang_detect", false, &hp->capability_lang_detect},
                                {"stt.capability.translate", false, &hp->capability_translate},
                                {"stt.capability.timestamps", false, &hp->capability_timestamps}});
    }
    return st;
}

// Zero fails as well as negative numbers, which is what lets callers divide by a value that has
// passed. An empty list gives true.
bool positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v <= 0) return false;
    return true;
}

// A control or suppressed id the file names must index the embedding and the logits.
sornak_status check_ids_in_vocabulary(const WhisperHparams & hp) {
    // Valid ids run from 0 to n_vocab - 1: with 100 tokens, 99 passes and 100 is refused.
    const int32_t n_vocab = hp.decoder_vocab_size;
    const std::pair<const char *, int32_t> ids[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id},
        {"no_timestamps_token_id", hp.no_timestamps_token_id},
        {"sot_token_id", hp.sot_token_id},
        {"transcribe_token_id", hp.transcribe_token_id},
        {"translate_token_id", hp.translate_token_id},
        {"prev_sot_token_id", hp.prev_sot_token_id},
    };
    // Only the upper end is tested, because a negative id stands for one that was not given. The
    // two ids that must be present have already been refused by validate_hparams if negative.
    for (const auto & [name, id] : ids)
        if (id >= n_vocab)
            return log_load_error(kName, "%s (%d) is outside the vocabulary (%d tokens)", name, id, n_vocab);
    // List entries have no "not given" value, so a negative one is an error here, unlike above. An
    // empty list passes. The pairs hold pointers, so the vectors are not copied.
    for (const auto & [name, list] : {std::pair{"suppress_tokens", &hp.suppress_tokens},
                                      std::pair{"begin_suppress_tokens", &hp.begin_suppress_tokens}}) {
        for (const int32_t id : *list)
            if (id < 0 || id >= n_vocab)
                return log_load_error(kName, "%s holds %d, outside the vocabulary (%d tokens)", name, id, n_vocab);
    }
    return SORNAK_STATUS_OK;
}

// Every window the runs cut must turn into the frame count the encoder is fed, in pairs for its
// stride-2 convolution.
sornak_status check_window_geometry(const WhisperHparams & hp) {
    // A zero or negative sample or frame count means the file did not set it, and the default
    // window is used. Each falls back separately, so a file that sets only one must still agree
    // with the default of the other.
    const int32_t samples = hp.frontend_n_samples > 0 ? hp.frontend_n_samples : kDefaultWindowSamples;
    const int32_t frames = hp.frontend_nb_max_frames > 0 ? hp.frontend_nb_max_frames : kDefaultWindowFrames;
    // The encoder's output has half as many positions as mel frames: 3000 frames give 1500, while
    // 3001 would leave one frame without a partner.
    if (frames % 2 != 0)
        return log_load_error(kName, "frontend nb_max_frames (%d) must be even (the encoder halves it)", frames);
    // Integer division drops any remainder: with a hop of 160, both 480000 and 480100 samples give
    // 3000 frames, but 480160 gives 3001 and would not match 3000. The hop length must already be
    // known to be positive, which validate_hparams checks before calling this.
    if (samples / hp.frontend_hop_length != frames) {
        return log_load_error(kName,
                              "frontend n_samples (%d) / hop_length (%d) gives %d frames, not nb_max_frames (%d)",
                              samples, hp.frontend_hop_length, samples / hp.frontend_hop_length, frames);
    }
    return SORNAK_STATUS_OK;
}

}  // namespace

// An absent key also returns OK, so the status does not tell a caller whether a value was read; it
// has to judge by the field, as load_hparams does with a negative sot_token_id.
sornak_status read_optional_u32(const gguf_context * g, const char * key, int32_t * out) {
    return gguf_try_u32(g, key, out) == kWrongType ? wrong_type(key) : SORNAK_STATUS_OK;
}

// As with the single integers, an absent key is OK and no fallback is written here.
sornak_status read_optional_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> * out) {
    return gguf_try_i32_array(g, key, out) == kWrongType ? wrong_type(key, " (expected int32 array)")
                                                         : SORNAK_STATUS_OK;
}

// Unlike the other two optional readers, this one takes the fallback itself, so the field needs no
// preset value.
sornak_status read_optional_f32(const gguf_context * g, const char * key, float * out, float def) {
    switch (gguf_try_f32(g, key, out)) {
        case kRead:
            return SORNAK_STATUS_OK;
        case kWrongType:
            return wrong_type(key);
        // Covers a missing key and any other outcome that is neither a successful read nor a wrong
        // type.
        default:
            *out = def;
            return SORNAK_STATUS_OK;
    }
}

// Changes nothing and reports the first rule that is broken. Keep each positive() test ahead of
// the code that divides by or compares with its values.
sornak_status validate_hparams(const WhisperHparams & hp) {
    if (!positive({hp.encoder_n_layers, hp.encoder_d_model, hp.encoder_n_heads, hp.encoder_ffn_dim,
                   hp.encoder_num_mel_bins, hp.encoder_max_source_positions}))
        return log_load_error(kName, "encoder hparams must be positive");
    // Attention splits the width evenly among the heads: 512 over 8 heads gives 64 each, while 512
    // over 6 leaves 2 over and is refused. n_heads is known to be non-zero by now.
    if (hp.encoder_d_model % hp.encoder_n_heads != 0)
        return log_load_error(kName, "encoder d_model (%d) not divisible by n_heads (%d)", hp.encoder_d_model,
                              hp.encoder_n_heads);
    if (!positive({hp.decoder_n_layers, hp.decoder_d_model, hp.decoder_n_heads, hp.decoder_ffn_dim,
                   hp.decoder_max_target_positions, hp.decoder_vocab_size}))
        return log_load_error(kName, "decoder hparams must be positive");
    if (hp.decoder_d_model % hp.decoder_n_heads != 0)
        return log_load_error(kName, "decoder d_model (%d) not divisible by n_heads (%d)", hp.decoder_d_model,
                              hp.decoder_n_heads);
    // The graphs use a single width d for the encoder output and for the decoder states that
    // attend to it.
    if (hp.encoder_d_model != hp.decoder_d_model) {
        return log_load_error(kName, "encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                              hp.encoder_d_model, hp.decoder_d_model);
    }
    // The comparison is exact, so another spelling such as "GELU" is refused too.
    if (hp.encoder_activation != "gelu" || hp.decoder_activation != "gelu") {
        return log_load_error(kName, "only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                              hp.encoder_activation.c_str(), hp.decoder_activation.c_str());
    }
    if (!hp.decoder_tie_word_embeddings) {
        return log_load_error(
            kName,
            "stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
            "the catalog)");
    }
    if (hp.decoder_scale_embedding) {
        return log_load_error(
            kName,
            "stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    }
    // Zero is a valid id, so only negative values are refused. This is also what catches a
    // negative start id that load_hparams has copied into sot_token_id.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return log_load_error(kName, "decoder_start_token_id / no_timestamps_token_id must be set");
    // The hop length is a divisor in check_window_geometry further down, so this test has to stay
    // before that call.
    if (!positive({hp.frontend_num_mels, hp.frontend_sample_rate, hp.frontend_n_fft, hp.frontend_win_length,
                   hp.frontend_hop_length}))
        return log_load_error(kName, "frontend dimensions must be positive");
    if (hp.frontend_win_length != hp.frontend_n_fft) {
        return log_load_error(kName, "frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                              hp.frontend_win_length, hp.frontend_n_fft);
    }
    if (hp.frontend_num_mels != hp.encoder_num_mel_bins) {
        return log_load_error(kName, "frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend_num_mels,
                              hp.encoder_num_mel_bins);
    }
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    // Both names are accepted as equals; nothing here tells them apart.
    if (hp.frontend_window != "hann" && hp.frontend_window != "hann_periodic") {
        return log_load_error(kName,
                              "unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                              hp.frontend_window.c_str());
    }
    if (hp.frontend_normalize != "whisper_logmel") {
        return log_load_error(kName, "unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                              hp.frontend_normalize.c_str());
    }
    if (hp.frontend_mel_norm != "slaney") {
        return log_load_error(kName, "unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                              hp.frontend_mel_norm.c_str());
    }
    if (hp.frontend_pad_mode != "reflect") {
        return log_load_error(kName, "unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                              hp.frontend_pad_mode.c_str());
    }
    if (!hp.frontend_center) return log_load_error(kName, "non-centered STFT is not supported");
    // The exact float comparison works because an absent key stores exactly 0.0f. Any other value,
    // however small, is refused.
    if (hp.frontend_dither != 0.0f) {
        return log_load_error(kName,
                              "stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                              static_cast<double>(hp.frontend_dither));
    }
    // The capability block promises 16 kHz input, so a file analysed at another rate would
    // silently misread every run.
    if (hp.frontend_sample_rate != kSampleRate)
        return log_load_error(kName, "frontend sample_rate (%d) is not supported (only %d)", hp.frontend_sample_rate,
                              kSampleRate);
    // These two run last because they rely on the hop length and the vocabulary size having been
    // found positive above.
    if (const sornak_status st = check_window_geometry(hp); st != SORNAK_STATUS_OK) return st;
    return check_ids_in_vocabulary(hp);
}

// A null argument is reported as an invalid argument, apart from the load errors. After any other
// failure the contents of `out` must not be used, since reading may have stopped midway or a value
// may have been refused.
sornak_status load_hparams(const gguf_context * g, WhisperHparams * out) {
    if (!g || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_model_keys(g, out);
    if (st == SORNAK_STATUS_OK) st = read_frontend_keys(g, out);
    if (st != SORNAK_STATUS_OK) return st;
    // Must stay between reading and validating: the start id has to be known, and the copied id
    // then goes through the same vocabulary check. With a start id of 50258 and no sot id, both
    // end up as 50258.
    if (out->sot_token_id < 0) out->sot_token_id = out->decoder_start_token_id;
    return validate_hparams(*out);
}

}  // namespace sornak::whisper
