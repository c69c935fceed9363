/*
 * Turns a model file's GGUF metadata into a checked Hparams. load_hparams runs three readers in
 * turn (encoder with projector, decoder with time conditioning, front end), and each fills its own
 * part of the same struct. One status is threaded through every step, so the first failure skips
 * all later reads and checks and is what the caller gets. The checks come last because they
 * compare values from different readers, such as the time embedding's width with the decoder's
 * hidden size.
 */
#include "arch/voxtral_realtime/hparams.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::voxtral_realtime {
namespace {

constexpr const char * kName = "voxtral_realtime";

// Encoder and projector keys sit under separate prefixes, and a failure in the first group leaves
// the projector fields at their defaults. Only presence and type matter at this stage; ranges and
// cross-field rules wait for validate.
sornak_status read_encoder(const gguf_context * g, Hparams * hp) {
    const std::string e = "stt.voxtral_realtime.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"n_kv_heads", &hp->enc_n_kv_heads},
                                          {"head_dim", &hp->enc_head_dim},
                                          {"ffn_dim", &hp->enc_ffn_dim},
                                          {"num_mel_bins", &hp->num_mel_bins},
                                          {"max_position_embeddings", &hp->enc_max_position},
                                          {"sliding_window", &hp->enc_sliding_window}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, e, kName,
                               {{"rope_theta", &hp->enc_rope_theta}, {"rms_norm_eps", &hp->enc_rms_norm_eps}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (e + "hidden_act").c_str(), kName, &hp->enc_hidden_act);
    const std::string p = "stt.voxtral_realtime.projector.";
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, p, kName,
                               {{"downsample_factor", &hp->downsample_factor},
                                {"input_dim", &hp->proj_input_dim},
                                {"audio_length_per_tok", &hp->audio_length_per_tok}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (p + "hidden_act").c_str(), kName, &hp->proj_hidden_act);
    return st;
}

sornak_status read_decoder(const gguf_context * g, Hparams * hp) {
    const std::string d = "stt.voxtral_realtime.decoder.";
    sornak_status st = speech_llm::read_lm_block_keys(g, d, kName, hp);
    // Read between the two shared helpers, so a file lacking several keys is reported by the
    // earliest one in this order.
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, (d + "sliding_window").c_str(), kName, &hp->dec_sliding_window);
    if (st == SORNAK_STATUS_OK) st = speech_llm::read_lm_context_keys(g, d, kName, speech_llm::TieDefault::kTied, hp);
    const std::string t = "stt.voxtral_realtime.time.";
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, (t + "default_num_delay_tokens").c_str(), kName, &hp->default_delay);
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, (t + "embed_theta").c_str(), kName, &hp->time_embed_theta);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, t, kName, {{"embed_dim", &hp->time_embed_dim}, {"ada_hidden", &hp->ada_hidden}});
    // The one optional key here: only a wrong type stops the load, and Hparams starts the field at
    // 32 for files that lack it.
    if (st == SORNAK_STATUS_OK &&
        gguf_try_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", &hp->streaming_pad_id) == kWrongType)
        st = log_load_error(kName, "streaming_pad_token_id wrong type");
    return st;
}

// global_log_mel_max is required, so the 1.5 it starts with in Hparams never stands in for a
// missing key.
sornak_status read_frontend(const gguf_context * g, Hparams * hp) {
    sornak_status st = read_mel_frontend_keys(g, kName, hp);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32(g, "stt.frontend.global_log_mel_max", kName, &hp->global_log_mel_max);
    return st;
}

// Two spellings of the same activation. The match is exact and case-sensitive, so "SiLU" is
// refused.
bool silu(const std::string & act) { return act == "silu" || act == "swish"; }

sornak_status validate(const Hparams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_ffn_dim <= 0 || hp.num_mel_bins <= 0 || hp.enc_sliding_window <= 0)
        return log_load_error(kName, "encoder hparams must be positive");
    // The head count is already known to be positive, so equality also proves the key/value head
    // count positive.
    if (hp.enc_n_heads != hp.enc_n_kv_heads)
        return log_load_error(kName, "encoder expects full MHA (n_heads==n_kv_heads)");
    // A zero stacking factor or token length would divide by zero in every run.
    if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0 || hp.audio_length_per_tok <= 0)
        return log_load_error(kName, "projector hparams must be positive");
    // Widened to 64 bits before multiplying, so large header values cannot overflow into a false
    // match. With a factor of 4 and a width of 1280, input_dim must be 5120.
    const int64_t stacked = int64_t{hp.downsample_factor} * hp.enc_d_model;
    if (hp.proj_input_dim != stacked)
        return log_load_error(kName, "projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                              static_cast<long long>(stacked));
    if (const sornak_status st = speech_llm::check_lm_heads(kName, hp); st != SORNAK_STATUS_OK) return st;
    if (!hp.tie_word_embeddings) return log_load_error(kName, "decoder expects tied lm_head");
    if (!silu(hp.hidden_act))
        return log_load_error(kName, "unsupported decoder hidden_act \"%s\"", hp.hidden_act.c_str());
    if (!silu(hp.enc_hidden_act))
        return log_load_error(kName, "unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    if (hp.proj_hidden_act != "gelu")
        return log_load_error(kName, "unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    if (hp.time_embed_dim != hp.hidden_size)
        return log_load_error(kName, "time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.hidden_size);
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return SORNAK_STATUS_OK;
}

}  // namespace

// Values are written straight into *hp as they are read, so after a failure it may be partly
// filled and must not be used. A null argument returns before anything is read or logged.
sornak_status load_hparams(const gguf_context * g, Hparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    if (st == SORNAK_STATUS_OK)
        st = check_epsilons(kName, {{"stt.voxtral_realtime.encoder.rms_norm_eps", hp->enc_rms_norm_eps},
                                    {"stt.voxtral_realtime.decoder.rms_norm_eps", hp->rms_norm_eps}});
    // Every run pads its audio by dozens of tokens: a token of more than a second would make minutes of it.
    if (st == SORNAK_STATUS_OK && hp->sample_rate > 0 && samples_per_token(*hp) > hp->sample_rate)
        st = log_load_error(kName,
                            "stt.voxtral_realtime.projector.audio_length_per_tok (%d) makes tokens of %lld samples, "
                            "more than a second at %d Hz",
                            hp->audio_length_per_tok, static_cast<long long>(samples_per_token(*hp)), hp->sample_rate);
    return st;
}

}  // namespace sornak::voxtral_realtime
