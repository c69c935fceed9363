/*
 * Fills one hyper-parameter record from a model file's metadata and refuses values the engine
 * cannot run. `load_hparams` chains two readers and then two validators over the same caller-owned
 * record and stops at the first status that is not OK, so the validators see only a record whose
 * required keys were all read. A failed load leaves the record partly filled, which is why the
 * status has to be checked before the record is used. `max_audio_ms` stands apart: it derives a
 * length limit from a filled record and repeats its own range checks.
 */
#include "arch/cohere/hparams.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::cohere {
namespace {

constexpr const char * kName = "cohere";

using U32Fields = std::initializer_list<std::pair<const char *, int32_t *>>;
using StringField = std::pair<const char *, std::string *>;
using F32Field = std::pair<const char *, float *>;

// Reads the keys in list order and returns at the first failure, so the fields after the failing
// one keep their earlier values. The pairs hold pointers into the caller's record, which must
// outlive the call.
sornak_status require_u32s(const gguf_context * g, U32Fields fields) {
    for (const auto & [key, field] : fields)
        if (const sornak_status st = gguf_require_u32(g, key, kName, field); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// Every step after the first runs only while `st` is still OK, so the status returned is that of
// the first key that failed. Ranges are not judged here; `validate_model` does that.
sornak_status read_model_keys(const gguf_context * g, CohereHParams * hp) {
    sornak_status st = require_u32s(g, {{"stt.cohere.encoder.n_layers", &hp->enc_n_layers},
                                        {"stt.cohere.encoder.d_model", &hp->enc_d_model},
                                        {"stt.cohere.encoder.n_heads", &hp->enc_n_heads},
                                        {"stt.cohere.encoder.d_ff", &hp->enc_d_ff},
                                        {"stt.cohere.encoder.conv_kernel", &hp->enc_conv_kernel},
                                        {"stt.cohere.encoder.subsampling_factor", &hp->enc_subsampling_factor},
                                        {"stt.cohere.encoder.subsampling_channels", &hp->enc_subsampling_channels},
                                        {"stt.cohere.encoder.pos_emb_max_len", &hp->enc_pos_emb_max_len}});
    // An absent key is no error here, unlike the required ones: the `true` passed is the same
    // default the record starts with.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.cohere.encoder.use_bias", kName, true, &hp->enc_use_bias);
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.cohere.decoder.n_layers", &hp->dec_n_layers},
                              {"stt.cohere.decoder.hidden_size", &hp->dec_hidden},
                              {"stt.cohere.decoder.n_heads", &hp->dec_n_heads},
                              {"stt.cohere.decoder.inner_size", &hp->dec_inner},
                              {"stt.cohere.decoder.max_seq_len", &hp->dec_max_seq_len}});
    }
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.cohere.decoder.activation", kName, &hp->dec_activation);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, "stt.cohere.decoder_start_token_id", kName, &hp->decoder_start_token_id);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.cohere.head.log_softmax", kName, true, &hp->head_log_softmax);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.cohere.head.tied_weights", kName, true, &hp->head_tied_weights);
    return st;
}

sornak_status read_frontend_keys(const gguf_context * g, CohereHParams * hp) {
    sornak_status st = gguf_require_string(g, "stt.frontend.type", kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.frontend.num_mels", &hp->num_mels},
                              {"stt.frontend.sample_rate", &hp->sample_rate},
                              {"stt.frontend.n_fft", &hp->n_fft},
                              {"stt.frontend.win_length", &hp->win_length},
                              {"stt.frontend.hop_length", &hp->hop_length}});
    }
    // The loops have no early exit. After a failure the remaining turns do nothing, so the first
    // error is the one that survives to the return.
    for (const StringField & f :
         {StringField{"stt.frontend.window", &hp->window}, StringField{"stt.frontend.normalize", &hp->normalize}}) {
        if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, f.first, kName, f.second);
    }
    for (const F32Field & f :
         {F32Field{"stt.frontend.dither", &hp->dither}, F32Field{"stt.frontend.pre_emphasis", &hp->pre_emphasis},
          F32Field{"stt.frontend.f_min", &hp->f_min}, F32Field{"stt.frontend.f_max", &hp->f_max}}) {
        if (st == SORNAK_STATUS_OK) st = gguf_require_f32(g, f.first, kName, f.second);
    }
    if (st == SORNAK_STATUS_OK) st = gguf_optional_string(g, "stt.frontend.pad_mode", kName, "reflect", &hp->pad_mode);
    return st;
}

// Zero fails as well as negatives, which lets callers divide by the values afterwards. An empty
// list passes.
bool positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v <= 0) return false;
    return true;
}

// Positivity comes first because the later remainders divide by the head counts.
// `enc_pos_emb_max_len` is left out of the check on purpose: zero or less means no length limit.
sornak_status validate_model(const CohereHParams & hp) {
    if (!positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                   hp.enc_subsampling_factor, hp.enc_subsampling_channels}))
        return log_load_error(kName, "encoder hparams must be positive");
    // Each head takes an equal slice of the width. A width of 1280 with 8 heads gives 160 per
    // head; with 12 heads a remainder of 8 is left and the file is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(kName, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    // The encoder graph only builds the three stride-2 stages; any other factor would fail every run.
    if (hp.enc_subsampling_factor != kSubsampling)
        return log_load_error(kName, "encoder subsampling_factor (%d) is not supported (only %d)",
                              hp.enc_subsampling_factor, kSubsampling);
    if (!positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_inner, hp.dec_max_seq_len}))
        return log_load_error(kName, "decoder hparams must be positive");
    if (hp.dec_hidden % hp.dec_n_heads != 0)
        return log_load_error(kName, "decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden,
                              hp.dec_n_heads);
    // The limit itself is allowed: 64 layers pass and 65 are refused.
    if (hp.dec_n_layers > kMaxDecoderLayers)
        return log_load_error(kName, "decoder n_layers (%d) exceeds the supported %d", hp.dec_n_layers,
                              kMaxDecoderLayers);
    // The fixed prompt alone needs this many positional rows.
    if (hp.dec_max_seq_len < kPromptTokens)
        return log_load_error(kName, "decoder max_seq_len (%d) is shorter than the %d-token prompt", hp.dec_max_seq_len,
                              kPromptTokens);
    // The comparison is exact and case-sensitive. "silu" and "swish" are two names of the same
    // function, so both are accepted.
    if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return log_load_error(kName, "unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                              hp.dec_activation.c_str());
    }
    return SORNAK_STATUS_OK;
}

// Numeric ranges are tested before the supported names, and the power-of-2 test relies on `n_fft`
// having been found positive.
sornak_status validate_frontend(const CohereHParams & hp) {
    if (!positive({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}))
        return log_load_error(kName, "frontend dimensions must be positive");
    // A window shorter than the transform is fine, such as 400 samples in an `n_fft` of 512, and
    // so is one of equal length.
    if (hp.win_length > hp.n_fft)
        return log_load_error(kName, "frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The condition is a negated conjunction so that a NaN in either bound is refused too: any
    // comparison with NaN is false, which makes the whole test fail.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return log_load_error(kName, "frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                              static_cast<double>(hp.f_max));
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann")
        return log_load_error(kName, "unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                              hp.window.c_str());
    if (hp.normalize != "per_feature")
        return log_load_error(kName, "unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                              hp.normalize.c_str());
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero just for
    // powers of 2: 512 & 511 is 0, while 400 & 399 is 384. Zero would slip through, but it was
    // refused above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return log_load_error(kName, "frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return log_load_error(
            kName, "unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    }
    // The capability block promises 16 kHz input, so a file analysed at another rate would
    // silently misread every run.
    if (hp.sample_rate != kSampleRate)
        return log_load_error(kName, "frontend sample_rate (%d) is not supported (only %d)", hp.sample_rate,
                              kSampleRate);
    if (hp.num_mels != kMelBins)
        return log_load_error(kName, "frontend num_mels (%d) is not supported (the encoder takes only %d)", hp.num_mels,
                              kMelBins);
    return SORNAK_STATUS_OK;
}

}  // namespace

// The readers must finish before either validator runs, since an unread field still holds its
// default and would be reported as a bad value instead of a missing key.
sornak_status load_hparams(const gguf_context * g, CohereHParams * out) {
    if (!g || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_model_keys(g, out);
    if (st == SORNAK_STATUS_OK) st = read_frontend_keys(g, out);
    if (st == SORNAK_STATUS_OK) st = validate_model(*out);
    if (st == SORNAK_STATUS_OK) st = validate_frontend(*out);
    return st;
}

// For 5000 positions, a factor of 8, a hop of 160 and 16000 Hz this gives 5000 x 8 x 160 x 1000 /
// 16000 = 400000 ms. The product before the division is 6.4e9, beyond 32 bits, hence the 64-bit
// casts. Dividing last keeps the rounding to a single truncation.
uint64_t max_audio_ms(const CohereHParams & hp) {
    if (!positive({hp.enc_pos_emb_max_len, hp.enc_subsampling_factor, hp.hop_length, hp.sample_rate})) return 0;
    return static_cast<uint64_t>(hp.enc_pos_emb_max_len) * static_cast<uint64_t>(hp.enc_subsampling_factor) *
           static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

}  // namespace sornak::cohere
