/*
 * Reads the model's settings from GGUF metadata into one struct and turns down combinations that
 * the graphs cannot run. Checks start only after all sections are read, because several compare
 * values across sections, such as the adaptor's width with the decoder's. A status is carried
 * through each chain of steps, so the first failure skips the rest and is the one returned; the
 * struct may then be partly filled and should not be used. A separate function turns the decoder's
 * position limit into the longest audio that fits.
 */
#include "arch/funasr_nano/hparams.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/fbank_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::funasr_nano {
namespace {

constexpr const char * kName = "funasr_nano";

sornak_status read_encoder(const gguf_context * g, FunAsrNanoHparams * hp) {
    return read_sanm_encoder_keys(g, "stt.funasr_nano.encoder.", kName, hp);
}

sornak_status read_adaptor(const gguf_context * g, FunAsrNanoHparams * hp) {
    // Key names are appended directly, so the prefix has to end with its dot.
    const std::string a = "stt.funasr_nano.adaptor.";
    sornak_status st = gguf_require_u32s(g, a, kName,
                                         {{"n_blocks", &hp->ad_n_blocks},
                                          {"encoder_dim", &hp->ad_encoder_dim},
                                          {"llm_dim", &hp->ad_llm_dim},
                                          {"pre_ffn_dim", &hp->ad_pre_ffn_dim},
                                          {"block_ffn_dim", &hp->ad_block_ffn_dim},
                                          {"n_heads", &hp->ad_n_heads},
                                          {"d_head", &hp->ad_d_head}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, (a + "layer_norm_eps").c_str(), kName, &hp->ad_layer_norm_eps);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (a + "activation").c_str(), kName, &hp->ad_activation);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, (a + "downsample_rate").c_str(), kName, &hp->ad_downsample_rate);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (a + "use_low_frame_rate").c_str(), kName, true, &hp->use_low_frame_rate);
    return st;
}

sornak_status read_decoder(const gguf_context * g, FunAsrNanoHparams * hp) {
    const std::string d = "stt.funasr_nano.decoder.";
    sornak_status st = gguf_require_u32s(g, d, kName,
                                         {{"n_layers", &hp->dec_n_layers},
                                          {"hidden_size", &hp->hidden_size},
                                          {"intermediate_size", &hp->intermediate_size},
                                          {"n_heads", &hp->dec_n_heads},
                                          {"n_kv_heads", &hp->n_kv_heads},
                                          {"head_dim", &hp->head_dim},
                                          {"vocab_size", &hp->vocab_size},
                                          {"max_position_embeddings", &hp->max_position_embeddings}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName, {{"rms_norm_eps", &hp->rms_norm_eps}, {"rope_theta", &hp->rope_theta}});
    // A file without this key counts as tied; one that says false is read normally here and
    // refused by the decoder checks.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (d + "tie_word_embeddings").c_str(), kName, true, &hp->tie_word_embeddings);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (d + "activation").c_str(), kName, &hp->hidden_act);
    return st;
}

sornak_status read_frontend(const gguf_context * g, FunAsrNanoHparams * hp) {
    sornak_status st = read_fbank_frontend_keys(g, kName, hp);
    // Off unless the file asks for it, and asking for it makes the front-end check fail.
    if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, "stt.frontend.apply_cmvn", kName, false, &hp->apply_cmvn);
    return st;
}

sornak_status validate_encoder(const FunAsrNanoHparams & hp) {
    if (const sornak_status st = check_sanm_encoder_shape(hp, "funasr_nano"); st != SORNAK_STATUS_OK) return st;
    // An encoder input row is lfr_m mel frames laid end to end, so 80 mels and 7 frames need a
    // width of 560. The product is taken in 64 bits so that large values from the file cannot
    // overflow into a match.
    const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
    if (hp.enc_d_input != stacked)
        return log_load_error("funasr_nano", "encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                              hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    // The encoder graph is built from SAN-M layers only, so another attention type would load and
    // then be computed wrongly.
    if (hp.enc_attention_type != "sanm")
        return log_load_error("funasr_nano", "unsupported encoder attention type \"%s\"",
                              hp.enc_attention_type.c_str());
    return SORNAK_STATUS_OK;
}

sornak_status validate_adaptor_and_decoder(const FunAsrNanoHparams & hp) {
    // The signs are tested first because two negative values could still multiply to the right
    // width: -8 times -128 is 1024. The adaptor block relies on this equality when it reshapes its
    // projections into heads.
    if (hp.ad_n_heads <= 0 || hp.ad_d_head <= 0 || int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim)
        return log_load_error("funasr_nano", "adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim,
                              hp.ad_n_heads, hp.ad_d_head);
    if (hp.ad_activation != "relu")
        return log_load_error("funasr_nano", "unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                              hp.ad_activation.c_str());
    if (const sornak_status st = speech_llm::check_lm_sizes(kName, hp); st != SORNAK_STATUS_OK) return st;
    // Each key/value head serves an equal group of query heads: 16 heads with 8 key/value heads
    // make groups of 2, while 16 with 6 leave 4 over and are refused. The divisor must not be zero
    // by this point.
    if (hp.dec_n_heads % hp.n_kv_heads != 0)
        return log_load_error("funasr_nano", "dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.n_kv_heads);
    // Both names stand for the same function, x times sigmoid(x), so either spelling is accepted.
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
        return log_load_error("funasr_nano", "unsupported decoder activation \"%s\"", hp.hidden_act.c_str());
    if (!hp.tie_word_embeddings)
        return log_load_error(
            "funasr_nano",
            "decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
            "the lm_head)");
    // The adaptor's rows take the place of token embeddings in the prompt, so both must have the
    // same width.
    if (hp.ad_llm_dim != hp.hidden_size)
        return log_load_error("funasr_nano", "adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim,
                              hp.hidden_size);
    // The adaptor reads the encoder's frames: a run uploads T × d_model values into its input.
    if (hp.ad_encoder_dim != hp.enc_d_model)
        return log_load_error("funasr_nano", "adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.ad_encoder_dim,
                              hp.enc_d_model);
    return SORNAK_STATUS_OK;
}

sornak_status validate_frontend(const FunAsrNanoHparams & hp) {
    // The front-end settings are compared with the one value accepted for each. A different window
    // or filter style would alter the feature values but not their shape, so no size check would
    // notice it.
    if (hp.frontend_type != "kaldi_fbank_lfr")
        return log_load_error("funasr_nano", "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.window != "hamming")
        return log_load_error("funasr_nano", "unsupported frontend window \"%s\"", hp.window.c_str());
    if (hp.normalize != "none")
        return log_load_error(
            "funasr_nano",
            "unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
            "convert)",
            hp.normalize.c_str());
    if (hp.fbank_style != "kaldi_htk")
        return log_load_error("funasr_nano", "unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
    // The file carries no statistics to normalise with.
    if (hp.apply_cmvn)
        return log_load_error("funasr_nano",
                              "stt.frontend.apply_cmvn is true but the file holds no CMVN statistics (normalize is "
                              "\"none\")");
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status load_hparams(const gguf_context * g, FunAsrNanoHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_adaptor(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    if (st == SORNAK_STATUS_OK) st = validate_encoder(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_adaptor_and_decoder(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_frontend(*hp);
    // The norms add these values under the root they divide by, so a bad one would spread through
    // the normalised rows.
    if (st == SORNAK_STATUS_OK)
        st = check_epsilons(kName, {{"stt.funasr_nano.adaptor.layer_norm_eps", hp->ad_layer_norm_eps},
                                    {"stt.funasr_nano.decoder.rms_norm_eps", hp->rms_norm_eps}});
    return st;
}

// Longest audio, in milliseconds, whose tokens fit the decoder's positions once the reserved ones
// are set aside. Tokens are turned back into encoder frames, then feature hops, then samples. With
// 1000 tokens, 8 frames per token, lfr_n 6, a hop of 160 and 16000 Hz, that is 7,680,000 samples
// or 480,000 ms.
int64_t max_audio_ms(const FunAsrNanoHparams & hp) {
    // Zero means that no length can be given. The tests also keep the division from meeting a zero
    // rate and negative values from becoming huge in the unsigned casts below.
    if (hp.max_position_embeddings <= kReservedPositions || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1)
        return 0;
    const uint64_t tokens = static_cast<uint64_t>(hp.max_position_embeddings - kReservedPositions);
    // All factors are multiplied before the single division, so rounding down happens once. At
    // 22050 Hz, with hop 160, lfr_n 6 and one frame per token, dividing per token would give 43 ms
    // and 43,000 for 1000 tokens, where this order gives 43,537.
    return static_cast<int64_t>(tokens * static_cast<uint64_t>(frames_per_audio_token(hp)) *
                                static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) * 1000u /
                                static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace sornak::funasr_nano
