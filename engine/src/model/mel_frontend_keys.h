// The `stt.frontend.` keys of the speech-LLM files' log-mel front end, read alike by every
// architecture that stores them so.
#pragma once

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "sornak.h"

namespace sornak {

// An optional u32 that keeps *out when absent; another type logs "<name>: \"<key>\" has wrong type".
inline sornak_status read_kept_u32(const gguf_context * g, const char * key, const char * name, int32_t * out) {
    if (gguf_try_u32(g, key, out) != kWrongType) return SORNAK_STATUS_OK;
    log_message(kLogError, "%s: \"%s\" has wrong type", name, key);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

// type (string), num_mels, sample_rate, n_fft, win_length, hop_length (u32s), window and
// normalize (strings), into the record's fields of those names (frontend_type for the type): what
// the log-mel and the filter-bank front ends store alike. The first failure stops, logged under
// `name`.
template <class Hparams>
sornak_status read_frame_keys(const gguf_context * g, const char * name, Hparams * hp) {
    const std::string f = "stt.frontend.";
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = gguf_require_string(g, key("type").c_str(), name, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, f, name,
                               {{"num_mels", &hp->num_mels},
                                {"sample_rate", &hp->sample_rate},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("window").c_str(), name, &hp->window);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("normalize").c_str(), name, &hp->normalize);
    return st;
}

// In this order: type, num_mels, sample_rate, n_fft, win_length, hop_length (required u32s),
// window, normalize (strings), dither, pre_emphasis, f_min, f_max (f32s), pad_mode ("reflect"),
// mel_norm (`mel_norm_default`), center (true), then, for a record that has those fields,
// chunk_length, n_samples and nb_max_frames (optional u32s) into the record's fields of those
// names (frontend_type for the type). The first failure stops, logged under `name`.
template <class Hparams>
sornak_status read_mel_frontend_keys(const gguf_context * g, const char * name, Hparams * hp,
                                     const char * mel_norm_default = "slaney") {
    const std::string f = "stt.frontend.";
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = read_frame_keys(g, name, hp);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, name,
                               {{"dither", &hp->dither},
                                {"pre_emphasis", &hp->pre_emphasis},
                                {"f_min", &hp->f_min},
                                {"f_max", &hp->f_max}});
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("pad_mode").c_str(), name, "reflect", &hp->pad_mode);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_string(g, key("mel_norm").c_str(), name, mel_norm_default, &hp->mel_norm);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("center").c_str(), name, true, &hp->center);
    if constexpr (requires { hp->chunk_length; }) {
        if (st == SORNAK_STATUS_OK) st = read_kept_u32(g, key("chunk_length").c_str(), name, &hp->chunk_length);
        if (st == SORNAK_STATUS_OK) st = read_kept_u32(g, key("n_samples").c_str(), name, &hp->n_samples);
        if (st == SORNAK_STATUS_OK) st = read_kept_u32(g, key("nb_max_frames").c_str(), name, &hp->nb_max_frames);
    }
    return st;
}

}  // namespace sornak
