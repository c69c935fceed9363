/*
 * Fills the hyper-parameters from GGUF keys, rejects combinations the graphs cannot be built from,
 * and derives the window geometry. load_hparams reads the encoder, projector, decoder and
 * front-end keys in turn and validates once all are present, because the checks compare values
 * across these groups. The first failure ends the chain and its status is returned. audio_geometry
 * works later on the filled structure and supplies defaults for optional window sizes.
 */
#include "arch/voxtral/hparams.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::voxtral {
namespace {

constexpr const char * kName = "voxtral";
constexpr int32_t kDefaultChunkSeconds = 30;

// Each read runs only while the status is still OK, so a later success cannot hide an earlier
// failure.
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

// hp is passed as its LmDecoderFields base, which the shared reader fills; the audio placeholder
// id is this model's own addition. Its range is checked during the load, not here.
sornak_status read_decoder(const gguf_context * g, VoxtralHparams * hp) {
    sornak_status st =
        speech_llm::read_lm_decoder_keys(g, "stt.voxtral.decoder.", kName, speech_llm::TieDefault::kUntied, hp);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, "stt.voxtral.audio_token_id", kName, &hp->audio_token_id);
    return st;
}

// The order matters: the positivity checks come before the remainders and quotients that divide by
// the same values.
sornak_status validate(const VoxtralHparams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
        return log_load_error(kName, "encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(kName, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    // This also rules out a zero or negative head_dim, which the positivity check leaves out. With
    // d_model 1280 and 20 heads it must be 64.
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
        return log_load_error(kName, "encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                              hp.enc_d_model / hp.enc_n_heads);
    if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0)
        return log_load_error(kName, "projector hparams must be positive");
    // Widened first so that the product cannot overflow 32 bits. A width of 1280 with a factor of
    // 4 requires input_dim 5120.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
    if (hp.proj_input_dim != stacked)
        return log_load_error(kName, "projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                              static_cast<long long>(stacked));
    // The projector stacks whole groups of frames: 1500 positions with a factor of 4 give 375
    // audio tokens, while a factor of 7 would leave 2 frames over.
    if (hp.max_source_positions % hp.downsample_factor != 0)
        return log_load_error(kName, "max_source_positions (%d) not divisible by downsample (%d)",
                              hp.max_source_positions, hp.downsample_factor);
    if (const sornak_status st = speech_llm::check_lm_decoder(kName, hp); st != SORNAK_STATUS_OK) return st;
    if (hp.enc_activation != "gelu")
        return log_load_error(kName, "unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.proj_hidden_act != "gelu")
        return log_load_error(kName, "unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    return speech_llm::check_lm_rotary_width(kName, hp);
}

}  // namespace

// Values go straight into hp as they are read, so after a failure it may be partly filled and must
// not be used. validate has to follow the front-end keys because it tests frontend_type.
sornak_status load_hparams(const gguf_context * g, VoxtralHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_mel_frontend_keys(g, kName, hp);
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    if (st == SORNAK_STATUS_OK) st = check_epsilon(kName, "stt.voxtral.decoder.rms_norm_eps", hp->rms_norm_eps);
    return st;
}

// Explicit sizes win over derived ones. With only sample rate 16000 and hop 160 given, 30 seconds
// make 480000 samples and 3000 frames.
AudioGeometry audio_geometry(const VoxtralHparams & hp) {
    AudioGeometry g;
    const int64_t seconds = hp.chunk_length > 0 ? hp.chunk_length : kDefaultChunkSeconds;
    g.chunk_samples = hp.n_samples > 0 ? hp.n_samples : seconds * hp.sample_rate;
    // Uses the sample count settled just above. Without a frame count or a hop the result is 0
    // rather than a division by zero.
    g.chunk_frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : hp.hop_length > 0 ? g.chunk_samples / hp.hop_length : 0;
    g.tokens_per_chunk =
        hp.max_source_positions > 0 && hp.downsample_factor > 0 ? hp.max_source_positions / hp.downsample_factor : 0;
    return g;
}

}  // namespace sornak::voxtral
