/*
 * Turns a model file's metadata into checked diarizer settings and derives two further records
 * from them: the encoder's hyper-parameters and the mel front end's configuration. Loading reads
 * the keys group by group, then checks the values that later code divides by or sizes buffers
 * with. The two derivations do no checking of their own, so they expect a record that has already
 * been loaded. Several file values are read but overridden there by fixed choices.
 */
#include "arch/sortformer/hparams.h"

#include <gguf.h>

#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::sortformer {
namespace {

constexpr const char * kName = "sortformer";

// A required key: absent is "missing", another type is refused as well.
sornak_status require(int got, const std::string & key) {
    // Callers pass the reader's result straight in, so each required key goes through one place
    // that names it in the log. Both failures give the same status; only the message tells them
    // apart.
    if (got == kRead) return SORNAK_STATUS_OK;
    if (got == kWrongType)
        log_message(kLogError, "sortformer: KV %s has wrong type", key.c_str());
    else
        log_message(kLogError, "sortformer: missing KV %s", key.c_str());
    return SORNAK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// Fields are written as their keys are read, so a failure part way leaves the record partly filled
// and callers must discard it. Reading stops at the first bad key, and the value checks run once
// all keys are in.
sornak_status load_hparams(const gguf_context * g, SortformerHparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    const std::string s = "stt.sortformer.", f = "stt.frontend.";
    // Pairing each key with its destination lets the loop below name the exact key that failed. A
    // new required integer needs only a row here and a field in the record.
    const std::pair<std::string, int32_t *> head_ints[] = {
        {s + "max_speakers", &hp->max_speakers},
        {s + "frame_hop", &hp->frame_hop},
        {s + "encoder.n_layers", &hp->enc_n_layers},
        {s + "encoder.d_model", &hp->enc_d_model},
        {s + "encoder.n_heads", &hp->enc_n_heads},
        {s + "encoder.d_ff", &hp->enc_d_ff},
        {s + "encoder.conv_kernel", &hp->enc_conv_kernel},
        {s + "encoder.subsampling_factor", &hp->enc_subsampling_factor},
        {s + "encoder.subsampling_channels", &hp->enc_subsampling_channels},
        {s + "encoder.feat_in", &hp->enc_feat_in},
        {s + "encoder.pos_emb_max_len", &hp->enc_pos_emb_max_len},
    };
    for (const auto & [key, field] : head_ints) {
        if (const sornak_status st = require(gguf_try_u32(g, key.c_str(), field), key); st != SORNAK_STATUS_OK)
            return st;
    }
    // The key must be present even though its value selects nothing: encoder_hparams sets batch
    // norm whatever is read here.
    sornak_status st = require(gguf_try_string(g, (s + "encoder.conv_norm_type").c_str(), &hp->enc_conv_norm_type),
                               s + "encoder.conv_norm_type");
    if (st != SORNAK_STATUS_OK) return st;
    const std::pair<std::string, int32_t *> tf_ints[] = {
        {s + "transformer.n_layers", &hp->tf_n_layers},
        {s + "transformer.d_model", &hp->tf_d_model},
        {s + "transformer.n_heads", &hp->tf_n_heads},
        {s + "transformer.d_ff", &hp->tf_d_ff},
    };
    for (const auto & [key, field] : tf_ints) {
        if ((st = require(gguf_try_u32(g, key.c_str(), field), key)) != SORNAK_STATUS_OK) return st;
    }
    const std::string activation = s + "transformer.activation", pre_ln = s + "transformer.pre_ln";
    if ((st = require(gguf_try_string(g, activation.c_str(), &hp->tf_activation), activation)) != SORNAK_STATUS_OK)
        return st;
    // The one optional key. When absent it takes the false passed here, which is the post-norm
    // layout that the check further down accepts.
    if ((st = gguf_optional_bool(g, pre_ln.c_str(), "sortformer", false, &hp->tf_pre_ln)) != SORNAK_STATUS_OK)
        return st;
    const std::pair<std::string, int32_t *> frontend_ints[] = {
        {f + "num_mels", &hp->n_mels},       {f + "sample_rate", &hp->sample_rate}, {f + "n_fft", &hp->n_fft},
        {f + "win_length", &hp->win_length}, {f + "hop_length", &hp->hop_length},
    };
    for (const auto & [key, field] : frontend_ints) {
        if ((st = require(gguf_try_u32(g, key.c_str(), field), key)) != SORNAK_STATUS_OK) return st;
    }
    const std::pair<std::string, std::string *> frontend_strings[] = {{f + "window", &hp->window},
                                                                      {f + "normalize", &hp->normalize}};
    for (const auto & [key, field] : frontend_strings) {
        if ((st = require(gguf_try_string(g, key.c_str(), field), key)) != SORNAK_STATUS_OK) return st;
    }
    const std::pair<std::string, float *> frontend_floats[] = {{f + "dither", &hp->dither},
                                                               {f + "pre_emphasis", &hp->pre_emphasis}};
    for (const auto & [key, field] : frontend_floats) {
        if ((st = require(gguf_try_f32(g, key.c_str(), field), key)) != SORNAK_STATUS_OK) return st;
    }
    const std::pair<std::string, int32_t *> stream_ints[] = {
        {s + "stream.chunk_len", &hp->stream_chunk_len},
        {s + "stream.spkcache_len", &hp->stream_spkcache_len},
        {s + "stream.fifo_len", &hp->stream_fifo_len},
        {s + "stream.spkcache_update_period", &hp->stream_update_period},
    };
    for (const auto & [key, field] : stream_ints) {
        if ((st = require(gguf_try_u32(g, key.c_str(), field), key)) != SORNAK_STATUS_OK) return st;
    }
    // The zero test must come first, since the remainder by zero is undefined. A width of 192 with
    // 8 heads passes, while 7 heads leave a remainder of 3 and are refused.
    if (hp->tf_n_heads == 0 || hp->tf_d_model % hp->tf_n_heads != 0) {
        log_message(kLogError, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp->tf_d_model,
                    hp->tf_n_heads);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // Refused at load because the layers are built post-norm only; a pre-norm file would otherwise
    // run with its norms in the wrong place.
    if (hp->tf_pre_ln) {
        log_message(kLogError, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    // What the graphs loop over and divide by, and the speaker columns the output is sized by.
    if ((st = fastconformer::check_encoder_counts(encoder_hparams(*hp), kName, s + "encoder.")) != SORNAK_STATUS_OK)
        return st;
    // These are checked after reading, not during it, so a missing key is reported as missing and
    // not as a bad count.
    const std::pair<std::string, int32_t> counts[] = {
        {s + "max_speakers", hp->max_speakers},
        {s + "transformer.d_model", hp->tf_d_model},
        {s + "transformer.d_ff", hp->tf_d_ff},
    };
    for (const auto & [key, value] : counts)
        if ((st = check_count(kName, key.c_str(), value)) != SORNAK_STATUS_OK) return st;
    return check_divides(kName, (s + "transformer.n_heads").c_str(), hp->tf_n_heads,
                         (s + "transformer.d_model").c_str(), hp->tf_d_model);
}

// Copies the sizes from the file and fixes the rest of the encoder's shape in code, so a file
// cannot switch these choices. It is also called inside load_hparams, before the counts have been
// checked, and must therefore not divide by any field.
fastconformer::EncoderHparams encoder_hparams(const SortformerHparams & s) {
    fastconformer::EncoderHparams e;
    e.n_layers = s.enc_n_layers;
    e.d_model = s.enc_d_model;
    e.n_heads = s.enc_n_heads;
    e.d_ff = s.enc_d_ff;
    e.conv_kernel = s.enc_conv_kernel;
    e.subsampling_factor = s.enc_subsampling_factor;
    e.subsampling_channels = s.enc_subsampling_channels;
    e.pos_emb_max_len = s.enc_pos_emb_max_len;
    e.use_bias = true;
    e.xscaling = true;
    e.att_context_style = fastconformer::kAttRegular;
    // Minus one on both sides leaves attention without a left or right limit; the convolution
    // contexts use the same value to stay symmetric.
    e.att_context_left = e.att_context_right = -1;
    e.conv_context_left = e.conv_context_right = -1;
    e.conv_norm_type = fastconformer::kConvBatchNorm;
    // The mel count comes from the front-end key, not from enc_feat_in, so the encoder and
    // mel_config agree on the number of bands.
    e.num_mels = s.n_mels;
    e.sample_rate = s.sample_rate;
    e.n_fft = s.n_fft;
    e.win_length = s.win_length;
    e.hop_length = s.hop_length;
    e.normalize = s.normalize;
    e.dither = s.dither;
    e.pre_emphasis = s.pre_emphasis;
    return e;
}

// Rate, band count, window and hop lengths, pre-emphasis and normalisation follow the file. The
// band edges, padding and window shape are set here, so the file's window key has no effect, and
// its dither value is not passed on.
MelConfig mel_config(const SortformerHparams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.n_mels = hp.n_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.normalize = hp.normalize;
    c.f_min = 0.0f;
    c.f_max = kMelFmax;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.global_log_mel_max = 1.5f;
    c.ceil_frame_count = true;
    return c;
}

// The cast comes before the multiplication, so the product is computed in double and cannot
// overflow 32 bits. A hop of 1280 samples at 16000 Hz gives 1280 × 1000 / 16000 = 80 ms.
double frame_ms(const SortformerHparams & hp) {
    return hp.sample_rate > 0 ? static_cast<double>(hp.frame_hop) * 1000.0 / hp.sample_rate : 0.0;
}

}  // namespace sornak::sortformer
