#include "arch/voxtral/hparams.h"

#include <string>

#include "core/log.h"
#include "model/gguf_meta.h"

namespace sornak::voxtral {
namespace {

constexpr const char * kName = "voxtral";
constexpr int kWrongType = 2;  // a gguf_try_* answer
constexpr int32_t kDefaultChunkSeconds = 30;

sornak_status read_encoder(const gguf_context * g, VoxtralHparams * hp) {
    const std::string e = "stt.voxtral.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"head_dim", &hp->enc_head_dim},
                                          {"ffn_dim", &hp->enc_ffn_dim},
                                          {"num_mel_bins", &hp->num_mel_bins},
                                          {"max_source_positions", &hp->max_source_positions}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (e + "activation").c_str(), kName, &hp->enc_activation);
    const std::string p = "stt.voxtral.projector.";
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, p, kName,
                               {{"downsample_factor", &hp->downsample_factor}, {"input_dim", &hp->proj_input_dim}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (p + "hidden_act").c_str(), kName, &hp->proj_hidden_act);
    return st;
}

sornak_status read_decoder(const gguf_context * g, VoxtralHparams * hp) {
    const std::string d = "stt.voxtral.decoder.";
    sornak_status st = gguf_require_u32s(g, d, kName,
                                         {{"n_layers", &hp->dec_n_layers},
                                          {"hidden_size", &hp->hidden_size},
                                          {"intermediate_size", &hp->intermediate_size},
                                          {"n_heads", &hp->dec_n_heads},
                                          {"n_kv_heads", &hp->n_kv_heads},
                                          {"head_dim", &hp->head_dim}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (d + "hidden_act").c_str(), kName, &hp->hidden_act);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName, {{"rms_norm_eps", &hp->rms_norm_eps}, {"rope_theta", &hp->rope_theta}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, (d + "max_position_embeddings").c_str(), kName, &hp->max_position_embeddings);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (d + "tie_word_embeddings").c_str(), kName, false, &hp->tie_word_embeddings);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, (d + "vocab_size").c_str(), kName, &hp->vocab_size);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, "stt.voxtral.audio_token_id", kName, &hp->audio_token_id);
    return st;
}

sornak_status read_frontend(const gguf_context * g, VoxtralHparams * hp) {
    const std::string f = "stt.frontend.";
    const auto key = [&](const char * k) { return f + k; };
    sornak_status st = gguf_require_string(g, key("type").c_str(), kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, f, kName,
                               {{"num_mels", &hp->num_mels},
                                {"sample_rate", &hp->sample_rate},
                                {"n_fft", &hp->n_fft},
                                {"win_length", &hp->win_length},
                                {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("window").c_str(), kName, &hp->window);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("normalize").c_str(), kName, &hp->normalize);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, kName,
                               {{"dither", &hp->dither},
                                {"pre_emphasis", &hp->pre_emphasis},
                                {"f_min", &hp->f_min},
                                {"f_max", &hp->f_max}});
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("pad_mode").c_str(), kName, "reflect", &hp->pad_mode);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key("center").c_str(), kName, true, &hp->center);
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, key("mel_norm").c_str(), kName, "slaney", &hp->mel_norm);
    for (const auto & [k, out] : {std::pair{"chunk_length", &hp->chunk_length}, std::pair{"n_samples", &hp->n_samples},
                                  std::pair{"nb_max_frames", &hp->nb_max_frames}})
        if (st == SORNAK_STATUS_OK) st = read_optional_u32(g, key(k).c_str(), out);
    return st;
}

sornak_status refuse(const char * format, auto... args) {
    // A message without arguments is printed as it stands, never read as a format.
    if constexpr (sizeof...(args) == 0)
        log_message(kLogError, "%s", format);
    else
        log_message(kLogError, format, args...);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

sornak_status validate(const VoxtralHparams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
        return refuse("voxtral: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
        return refuse("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                      hp.enc_d_model / hp.enc_n_heads);
    if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0)
        return refuse("voxtral: projector hparams must be positive");
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
    if (hp.proj_input_dim != stacked)
        return refuse("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                      static_cast<long long>(stacked));
    if (hp.max_source_positions % hp.downsample_factor != 0)
        return refuse("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                      hp.downsample_factor);
    if (hp.dec_n_layers <= 0 || hp.hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
        hp.intermediate_size <= 0)
        return refuse("voxtral: decoder hparams must be positive");
    if (hp.dec_n_heads % hp.n_kv_heads != 0)
        return refuse("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.n_kv_heads);
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
        return refuse("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    if (hp.enc_activation != "gelu")
        return refuse("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.proj_hidden_act != "gelu")
        return refuse("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    if (hp.frontend_type != "mel") return refuse("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    // The rotary embedding turns pairs of a head's values; an odd width stops the computation.
    if (hp.head_dim % 2 != 0)
        return refuse("voxtral: decoder head_dim (%d) must be even for the rotary embedding", hp.head_dim);
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status read_optional_u32(const gguf_context * g, const char * key, int32_t * out) {
    if (gguf_try_u32(g, key, out) != kWrongType) return SORNAK_STATUS_OK;
    log_message(kLogError, "voxtral: \"%s\" has wrong type", key);
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

sornak_status load_hparams(const gguf_context * g, VoxtralHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    return st == SORNAK_STATUS_OK ? validate(*hp) : st;
}

LmHparams lm_hparams(const VoxtralHparams & hp) {
    LmHparams lm;
    lm.n_head = hp.dec_n_heads;
    lm.n_kv_head = hp.n_kv_heads;
    lm.head_dim = hp.head_dim;
    lm.rope_n_ctx_orig = hp.max_position_embeddings;
    lm.rms_eps = hp.rms_norm_eps;
    lm.rope_theta = hp.rope_theta;
    return lm;
}

AudioGeometry audio_geometry(const VoxtralHparams & hp) {
    AudioGeometry g;
    const int64_t seconds = hp.chunk_length > 0 ? hp.chunk_length : kDefaultChunkSeconds;
    g.chunk_samples = hp.n_samples > 0 ? hp.n_samples : seconds * hp.sample_rate;
    g.chunk_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : hp.hop_length > 0 ? g.chunk_samples / hp.hop_length : 0;
    g.tokens_per_chunk =
        hp.max_source_positions > 0 && hp.downsample_factor > 0 ? hp.max_source_positions / hp.downsample_factor : 0;
    return g;
}

}  // namespace sornak::voxtral
