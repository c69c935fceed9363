/*
 * Fills one GraniteHparams from GGUF metadata, checks it, and derives the audio geometry and the
 * decoder's graph settings from it. load_hparams runs the readers first and the validators after
 * them, because several checks compare values from different key groups, such as the projector's
 * input width against the encoder's. One status is carried down the chain, so the first failure
 * skips the remaining steps and leaves the struct partly filled. The derivation functions at the
 * end guard their own divisions, so they also give an answer for a struct that has not been
 * validated.
 */
#include "arch/granite/hparams.h"

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::granite {
namespace {

constexpr const char * kName = "granite";
// Decoder positions that audio may not use. The value equals the 64 prompt tokens plus the 256
// text tokens that load.cpp enters in the budget, so a change on one side has to be made on the
// other, or max_audio_ms and the budget disagree.
constexpr int32_t kReservedPositions = 320;

// Fills fields only; whether the numbers make sense together is left to validate_encoder, which
// runs after all the readers.
sornak_status read_encoder(const gguf_context * g, GraniteHparams * hp) {
    const std::string e = "stt.granite.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"hidden", &hp->enc_hidden},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"head_dim", &hp->enc_head_dim},
                                          {"input_dim", &hp->enc_input_dim},
                                          {"output_dim", &hp->enc_output_dim},
                                          {"feedforward_mult", &hp->enc_ff_mult},
                                          {"conv_kernel_size", &hp->enc_conv_kernel},
                                          {"conv_expansion", &hp->enc_conv_expansion},
                                          {"max_pos_emb", &hp->enc_max_pos_emb},
                                          {"context_size", &hp->enc_context_size}});
    if (st != SORNAK_STATUS_OK) return st;
    // The list is optional, so kAbsent passes as well as kRead. With no captured layers
    // validate_encoder expects the projector's input to be exactly one encoder width.
    const int got = gguf_try_i32_array(g, (e + "cat_hidden_layers").c_str(), &hp->cat_hidden_layers);
    if (got != kAbsent && got != kRead) {
        log_message(kLogError, "granite: stt.granite.encoder.cat_hidden_layers has wrong type");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

// Each read runs only while the status is still OK. The activation and the position type are taken
// as strings so that validate_projector can refuse a file that asks for another kind.
sornak_status read_projector(const gguf_context * g, GraniteHparams * hp) {
    const std::string p = "stt.granite.projector.";
    const auto key = [&](const char * k) { return p + k; };
    sornak_status st = gguf_require_u32s(g, p, kName,
                                         {{"n_layers", &hp->prj_n_layers},
                                          {"hidden", &hp->prj_hidden},
                                          {"intermediate", &hp->prj_intermediate},
                                          {"n_heads", &hp->prj_n_heads},
                                          {"encoder_hidden_size", &hp->prj_encoder_hidden},
                                          {"cross_attn_frequency", &hp->prj_cross_attn_frequency}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, key("hidden_act").c_str(), kName, &hp->prj_hidden_act);
    if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, key("layer_norm_eps").c_str(), kName, &hp->prj_layer_norm_eps);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, key("max_pos_emb").c_str(), kName, &hp->prj_max_pos_emb);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, key("position_embedding_type").c_str(), kName, &hp->prj_position_embedding_type);
    return st;
}

// The family's shared decoder keys go into the LmDecoderFields base of *hp; the four multipliers
// particular to this architecture follow from the same prefix.
sornak_status read_decoder(const gguf_context * g, GraniteHparams * hp) {
    const std::string d = "stt.granite.decoder.";
    sornak_status st = speech_llm::read_lm_decoder_keys(g, d, kName, speech_llm::TieDefault::kUntied, hp);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName,
                               {{"embedding_multiplier", &hp->embedding_multiplier},
                                {"logits_scaling", &hp->logits_scaling},
                                {"attention_multiplier", &hp->attention_multiplier},
                                {"residual_multiplier", &hp->residual_multiplier}});
    // These three keys sit one level up, directly under stt.granite., so they cannot share the
    // prefix in d.
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, "stt.granite.", kName,
                               {{"audio_token_id", &hp->audio_token_id},
                                {"downsample_rate", &hp->downsample_rate},
                                {"window_size", &hp->window_size}});
    return st;
}

// Signs are checked first, since the later comparisons and the unsigned cast assume positive
// sizes.
sornak_status validate_encoder(const GraniteHparams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.enc_ff_mult <= 0 || hp.enc_conv_kernel <= 0 ||
        hp.enc_conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 || hp.enc_context_size <= 0)
        return log_load_error(kName, "encoder hparams must be positive");
    // One factor is widened before multiplying, so two large 32-bit values cannot overflow and
    // match by accident. For example 8 heads of 128 give 1024, which must equal the hidden width
    // exactly.
    if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden)
        return log_load_error(kName, "encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                              hp.enc_head_dim, hp.enc_hidden);
    if (hp.enc_context_size > hp.enc_max_pos_emb)
        return log_load_error(kName, "context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    const int n_cat = static_cast<int>(hp.cat_hidden_layers.size());
    // The projector sees the encoder output joined with one more hidden-width part per captured
    // layer. With hidden 1024 and two entries in the list the expected width is 1024 * (1 + 2) =
    // 3072; with an empty list it is 1024.
    if (int64_t{hp.prj_encoder_hidden} != int64_t{hp.enc_hidden} * (1 + n_cat))
        return log_load_error(
            kName,
            "prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = "
            "%d",
            hp.prj_encoder_hidden, hp.enc_hidden, n_cat, hp.enc_hidden * (1 + n_cat));
    for (const int32_t k : hp.cat_hidden_layers) {
        // The unsigned cast folds both bounds into one comparison: -1 turns into 4294967295 and
        // fails like a number that is too large. With 16 layers, entries 1 to 15 pass this test
        // and the next.
        if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(hp.enc_n_layers))
            return log_load_error(kName, "cat_hidden_layers entry %d out of range [0, %d)", k, hp.enc_n_layers);
        // Blocks are numbered from 1: an entry 0 would capture nothing and leave the projector's
        // input one part short.
        if (k == 0) return log_load_error(kName, "cat_hidden_layers entry 0 names no block (blocks count from 1)");
    }
    // Padding (K − 1) / 2 on both sides keeps the frame count only for an odd kernel.
    if (hp.enc_conv_kernel % 2 == 0)
        return log_load_error(kName, "conv_kernel_size %d is even; the convolution would change the frame count",
                              hp.enc_conv_kernel);
    return SORNAK_STATUS_OK;
}

// The sign check has to stay first, because the modulo below divides by prj_n_heads.
sornak_status validate_projector(const GraniteHparams & hp) {
    if (hp.prj_n_layers <= 0 || hp.prj_hidden <= 0 || hp.prj_intermediate <= 0 || hp.prj_n_heads <= 0)
        return log_load_error(kName, "projector hparams must be positive");
    // The heads split the width evenly, for example 1024 over 16 heads is 64 each; a remainder
    // would leave columns that belong to no head.
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return log_load_error(kName, "projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                              hp.prj_n_heads);
    // Both string comparisons are exact, so another case or spelling such as "GELU" is refused
    // too.
    if (hp.prj_hidden_act != "gelu")
        return log_load_error(kName, "unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    if (hp.prj_position_embedding_type != "absolute")
        return log_load_error(kName, "unsupported projector position_embedding_type \"%s\" (only absolute)",
                              hp.prj_position_embedding_type.c_str());
    return SORNAK_STATUS_OK;
}

// The family's size check runs first and its rotary width check last. The modulo in between needs
// a nonzero n_kv_heads, so the sizes have to be judged before it.
sornak_status validate_decoder(const GraniteHparams & hp) {
    if (const sornak_status st = speech_llm::check_lm_sizes(kName, hp); st != SORNAK_STATUS_OK) return st;
    // Each key/value head serves a whole group of query heads: 16 heads over 4 key/value heads
    // make groups of 4.
    if (hp.dec_n_heads % hp.n_kv_heads != 0)
        return log_load_error(kName, "dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                              hp.n_kv_heads);
    if (int64_t{hp.dec_n_heads} * hp.head_dim != hp.hidden_size)
        return log_load_error(kName, "dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.head_dim,
                              hp.hidden_size);
    // Two names for the same activation function, so both are accepted.
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
        return log_load_error(kName, "unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    // Written as !(x > 0) rather than x <= 0 because a comparison with NaN is false: this form
    // rejects NaN, the other would let it through.
    if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
        !(hp.residual_multiplier > 0.0f))
        return log_load_error(kName, "decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                              static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                              static_cast<double>(hp.attention_multiplier),
                              static_cast<double>(hp.residual_multiplier));
    return speech_llm::check_lm_rotary_width(kName, hp);
}

// Needs the strings that read_mel_frontend_keys fills. One value of each is accepted, and a
// mismatch fails the load instead of running with features of another kind.
sornak_status validate_frontend(const GraniteHparams & hp) {
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.normalize != "per_utterance")
        return log_load_error(kName, "unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                              hp.normalize.c_str());
    if (hp.mel_norm != "htk")
        return log_load_error(kName, "unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    return SORNAK_STATUS_OK;
}

// What a run needs of the geometry beyond the keys' own checks: stacked frames the encoder input
// takes, and windows whose queries are whole repeats of the stored ones.
sornak_status validate_geometry(const GraniteHparams & hp) {
    // Two neighbouring mel frames are stacked into one encoder frame, so 80 mel bands need an
    // input width of 160. max_audio_ms and the budget in load.cpp count on the same factor of 2.
    if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.num_mels})
        return log_load_error(kName, "encoder input_dim (%d) != 2 * stt.frontend.num_mels (%d)", hp.enc_input_dim,
                              hp.num_mels);
    // The division drops its remainder: 15 / 5 gives 3 queries and passes, 30 / 5 gives 6 and uses
    // the stored ones twice, 20 / 5 gives 4 and is refused. The separate lower bound is needed
    // because 0 % 3 is also 0, and projector_queries returns 0 for a rate that is not positive.
    const int32_t q = projector_queries(hp);
    if (q < kStoredQueries || q % kStoredQueries != 0)
        return log_load_error(
            kName,
            "window_size (%d) / downsample_rate (%d) gives %d queries per window; the projector needs a "
            "positive multiple of %d",
            hp.window_size, hp.downsample_rate, q, kStoredQueries);
    // Every run fills whole windows; one whose queries no context holds would only be padding.
    const int32_t room = hp.max_position_embeddings - kReservedPositions;
    // A context of 4096 leaves 3776 positions, which one window must not exceed. When the context
    // is 320 or smaller, room is not positive and this test is skipped; max_audio_ms then reports
    // 0.
    if (room > 0 && q > room)
        return log_load_error(kName,
                              "window_size (%d) gives %d queries per window, more than the %d positions the decoder "
                              "context leaves for audio",
                              hp.window_size, q, room);
    return SORNAK_STATUS_OK;
}

}  // namespace

// On failure *hp may hold values from the steps that succeeded, so a caller should not use it
// unless the status is OK.
sornak_status load_hparams(const gguf_context * g, GraniteHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = gguf_optional_string(g, "stt.variant", kName, "", &hp->variant);
    if (st == SORNAK_STATUS_OK) st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_projector(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    // Has to precede validate_frontend and validate_geometry, which use the strings and num_mels
    // it reads.
    if (st == SORNAK_STATUS_OK) st = read_mel_frontend_keys(g, kName, hp, "htk");
    if (st == SORNAK_STATUS_OK) st = validate_encoder(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_projector(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_decoder(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_frontend(*hp);
    if (st == SORNAK_STATUS_OK) st = validate_geometry(*hp);
    // The two values come from different readers, so this runs once both groups are in. The full
    // key names go along with the values.
    if (st == SORNAK_STATUS_OK)
        st = check_epsilons(kName, {{"stt.granite.projector.layer_norm_eps", hp->prj_layer_norm_eps},
                                    {"stt.granite.decoder.rms_norm_eps", hp->rms_norm_eps}});
    return st;
}

// Differs from projector_queries only where the rate is below 1: the budget then assumes 3
// queries, the projector count is 0. A rate of 20 on a window of 15 gives 0. The first test also
// ensures that the quotient is at least 1, so callers may divide by a nonzero result. After a
// successful load_hparams both functions agree.
int32_t budget_queries(const GraniteHparams & hp) {
    if (hp.window_size < 1 || hp.downsample_rate > hp.window_size) return 0;
    return hp.downsample_rate < 1 ? kStoredQueries : hp.window_size / hp.downsample_rate;
}

// A zero or negative rate yields 0, which validate_geometry turns into a load error.
int32_t projector_queries(const GraniteHparams & hp) {
    return hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 0;
}

// Counts the whole windows that fit beside the reserved positions and converts them to time. With
// context 4096, window 15, rate 5, hop 160 and 16000 Hz, 3776 / 3 gives 1258 windows of 300 ms, so
// the result is 377400 ms.
int64_t max_audio_ms(const GraniteHparams & hp) {
    const int32_t q = budget_queries(hp);
    // Besides preventing a division by zero, these tests make the operands positive, which the
    // unsigned casts below rely on. A nonzero q already implies a positive window_size.
    if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.max_position_embeddings <= kReservedPositions) return 0;
    const uint64_t windows =
        static_cast<uint64_t>(hp.max_position_embeddings - kReservedPositions) / static_cast<uint64_t>(q);
    // The 2000 is 1000 ms per second times the 2 mel frames in an encoder frame. Multiplying
    // everything before the one division loses less than a millisecond to rounding.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.hop_length) * windows *
                                2000u / static_cast<uint64_t>(hp.sample_rate));
}

// Starts from the family's settings and then overwrites the four scales, so the order matters.
LmHparams lm_hparams(const GraniteHparams & hp) {
    LmHparams lm = speech_llm::lm_hparams(hp);
    lm.attn_scale = hp.attention_multiplier;
    lm.residual_scale = hp.residual_multiplier;
    lm.embed_scale = hp.embedding_multiplier;
    // The file stores a divisor while the graph takes a factor, so a logits_scaling of 8 becomes
    // 0.125. For a value that is not positive the scale stays neutral at 1.
    lm.logit_scale = hp.logits_scaling > 0.0f ? 1.0f / hp.logits_scaling : 1.0f;
    return lm;
}

}  // namespace sornak::granite
