/*
 * Fills a MoonshineHParams from GGUF metadata and refuses a file whose values the rest of the
 * moonshine code cannot work with. The encoder, decoder and remaining keys are read in that order
 * into the caller's struct, then validate and the epsilon check judge the finished values. A step
 * runs while the status is still OK, so the first failure is the one reported and the later steps
 * are skipped. A refused load leaves whatever was read so far in the struct, which a caller must
 * not use.
 */
#include "arch/moonshine/hparams.h"

#include <gguf.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::moonshine {
namespace {

// Handed to the core's readers, checks and load-error logger as the name of the model being
// loaded.
constexpr const char * kName = "moonshine";

using U32Field = std::pair<const char *, int32_t *>;

// Reads the pairs in list order and stops at the first key that fails; fields earlier in the list
// have been stored by then.
sornak_status require_u32s(const gguf_context * g, std::initializer_list<U32Field> fields) {
    for (const auto & [key, field] : fields)
        if (const sornak_status st = gguf_require_u32(g, key, kName, field); st != SORNAK_STATUS_OK) return st;
    return SORNAK_STATUS_OK;
}

// The head count has to be read before n_kv_heads, because it serves as that key's default.
sornak_status read_encoder(const gguf_context * g, MoonshineHParams * hp) {
    sornak_status st = require_u32s(g, {{"stt.moonshine.encoder.n_layers", &hp->enc_n_layers},
                                        {"stt.moonshine.encoder.d_model", &hp->enc_d_model},
                                        {"stt.moonshine.encoder.n_heads", &hp->enc_n_heads}});
    // The default is passed by value at this point: a file with n_heads 8 and no n_kv_heads stores
    // 8. Read before n_heads, it would store the struct's initial 0.
    if (st == SORNAK_STATUS_OK)
        st = read_u32_or(g, "stt.moonshine.encoder.n_kv_heads", hp->enc_n_heads, &hp->enc_n_kv_heads);
    if (st == SORNAK_STATUS_OK) st = require_u32s(g, {{"stt.moonshine.encoder.ffn_dim", &hp->enc_ffn_dim}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.moonshine.encoder.activation", kName, &hp->enc_activation);
    return st;
}

sornak_status read_decoder(const gguf_context * g, MoonshineHParams * hp) {
    sornak_status st = require_u32s(g, {{"stt.moonshine.decoder.n_layers", &hp->dec_n_layers},
                                        {"stt.moonshine.decoder.d_model", &hp->dec_d_model},
                                        {"stt.moonshine.decoder.n_heads", &hp->dec_n_heads}});
    // Depends on dec_n_heads from the list above, as in read_encoder.
    if (st == SORNAK_STATUS_OK)
        st = read_u32_or(g, "stt.moonshine.decoder.n_kv_heads", hp->dec_n_heads, &hp->dec_n_kv_heads);
    if (st == SORNAK_STATUS_OK) st = require_u32s(g, {{"stt.moonshine.decoder.ffn_dim", &hp->dec_ffn_dim}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_string(g, "stt.moonshine.decoder.activation", kName, &hp->dec_activation);
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.moonshine.decoder.vocab_size", &hp->vocab_size},
                              {"stt.moonshine.decoder.max_position_embeddings", &hp->max_position}});
    }
    // An absent key means tied embeddings, the one form validate accepts; a file has to say false
    // explicitly to be refused.
    if (st == SORNAK_STATUS_OK) {
        st = gguf_optional_bool(g, "stt.moonshine.decoder.tie_word_embeddings", kName, true, &hp->tie_word_embeddings);
    }
    if (st == SORNAK_STATUS_OK) {
        st = require_u32s(g, {{"stt.moonshine.bos_token_id", &hp->bos_id},
                              {"stt.moonshine.eos_token_id", &hp->eos_id},
                              {"stt.moonshine.pad_token_id", &hp->pad_id},
                              {"stt.moonshine.decoder_start_token_id", &hp->decoder_start_id}});
    }
    return st;
}

// Mixes optional keys, whose defaults are given here, with required ones: the three conv stem
// arrays, the frontend type and the sample rate fail the load when absent.
sornak_status read_rest(const gguf_context * g, MoonshineHParams * hp) {
    sornak_status st = read_f32_or(g, "stt.moonshine.partial_rotary_factor", 0.9f, &hp->partial_rotary_factor);
    if (st == SORNAK_STATUS_OK) st = read_f32_or(g, "stt.moonshine.rope_theta", 10000.0f, &hp->rope_theta);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.moonshine.attention_bias", kName, false, &hp->attention_bias);
    if (st == SORNAK_STATUS_OK)
        st = read_u32_or(g, "stt.moonshine.pad_head_dim_to_multiple_of", 0, &hp->pad_head_dim_to);
    if (st == SORNAK_STATUS_OK) st = read_int_array(g, "stt.moonshine.conv_stem.channels", &hp->conv_channels);
    if (st == SORNAK_STATUS_OK) st = read_int_array(g, "stt.moonshine.conv_stem.kernel_sizes", &hp->conv_kernel_sizes);
    if (st == SORNAK_STATUS_OK) st = read_int_array(g, "stt.moonshine.conv_stem.strides", &hp->conv_strides);
    if (st == SORNAK_STATUS_OK)
        st = read_u32_or(g, "stt.moonshine.conv_stem.groupnorm_num_groups", 1, &hp->groupnorm_groups);
    if (st == SORNAK_STATUS_OK) st = read_f32_or(g, "stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, &hp->groupnorm_eps);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, "stt.frontend.type", kName, &hp->frontend_type);
    if (st == SORNAK_STATUS_OK) st = require_u32s(g, {{"stt.frontend.sample_rate", &hp->sample_rate}});
    // The first entry spells out the pair type so that the element type of the braced list can be
    // deduced; the other two convert to it. The status test inside the loop keeps an earlier error
    // from being overwritten.
    for (const auto & [key, field] :
         {std::pair<const char *, bool *>{"stt.capability.lang_detect", &hp->cap_lang_detect},
          {"stt.capability.translate", &hp->cap_translate},
          {"stt.capability.timestamps", &hp->cap_timestamps}}) {
        if (st == SORNAK_STATUS_OK) st = gguf_optional_bool(g, key, kName, false, field);
    }
    return st;
}

// Zero counts as a failure, so a value that passes can be used as a divisor; an empty list gives
// true.
bool all_positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v < 1) return false;
    return true;
}

// The order of the checks matters: values are proved positive before they divide, and array
// lengths are proved before elements are indexed. Nothing is modified, and the first broken rule
// is logged and returned.
sornak_status validate(const MoonshineHParams & hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim}))
        return log_load_error(kName, "encoder hparams must be positive");
    // The heads split the width evenly: 288 over 8 heads gives 36 each, while 10 heads leave a
    // remainder of 8 and are refused. The check above has already ruled out a modulo by zero.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(kName, "enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (!all_positive(
            {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.max_position, hp.vocab_size}))
        return log_load_error(kName, "decoder hparams must be positive");
    // Each run holds a cache row per position and layer: a file must not be able to ask for gigabytes.
    if (hp.max_position > kMaxPositions)
        return log_load_error(kName, "max_position_embeddings=%d exceeds the supported %d", hp.max_position,
                              kMaxPositions);
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return log_load_error(kName, "dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // More than cross-attention rests on this equality: encode_samples sizes its host copy of the
    // encoder output with dec_d_model.
    if (hp.enc_d_model != hp.dec_d_model) {
        return log_load_error(kName, "encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                              hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu")
        return log_load_error(kName, "only \"gelu\" encoder activation is supported (got \"%s\")",
                              hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_load_error(kName, "only \"silu\" decoder activation is supported (got \"%s\")",
                              hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings) {
        return log_load_error(
            kName, "stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
    }
    if (hp.attention_bias)
        return log_load_error(kName,
                              "stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (const sornak_status st =
            check_rotary_and_frontend(kName, hp.partial_rotary_factor, hp.frontend_type, hp.sample_rate);
        st != SORNAK_STATUS_OK)
        return st;
    // Must precede the indexing of c, k and s below, which reads elements 0 to 2 without further
    // checks.
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return log_load_error(kName, "conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                              hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const std::vector<int32_t> & c = hp.conv_channels;
    // The stem has to end at the encoder width, and its first stage must have that width too; the
    // middle one is free. With enc_d_model 288, [288, 576, 288] passes and [288, 576, 576] is
    // refused.
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return log_load_error(kName, "conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                              hp.enc_d_model);
    }
    // The frame arithmetic divides by the strides and subtracts the kernels.
    const std::vector<int32_t> & k = hp.conv_kernel_sizes;
    const std::vector<int32_t> & s = hp.conv_strides;
    // c[0] and c[2] are left out because they equal enc_d_model here, which is known to be
    // positive.
    if (!all_positive({c[1], k[0], k[1], k[2], s[0], s[1], s[2]})) {
        return log_load_error(
            kName,
            "conv stem channels, kernel sizes and strides must be positive (kernel_sizes=[%d, %d, %d], "
            "strides=[%d, %d, %d])",
            k[0], k[1], k[2], s[0], s[1], s[2]);
    }
    if (hp.groupnorm_groups != 1)
        return log_load_error(kName, "only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_groups);
    return check_special_ids(kName, {hp.bos_id, hp.eos_id, hp.pad_id, hp.decoder_start_id}, hp.vocab_size);
}

}  // namespace

sornak_status read_u32_or(const gguf_context * g, const char * key, int32_t def, int32_t * out) {
    return gguf_optional_u32(g, key, kName, def, out);
}

sornak_status read_f32_or(const gguf_context * g, const char * key, float def, float * out) {
    return gguf_optional_f32(g, key, kName, def, out);
}

sornak_status read_int_array(const gguf_context * g, const char * key, std::vector<int32_t> * out) {
    return gguf_require_int_array(g, key, kName, out);
}

// The output is filled in place, and validate sees it after all three readers have succeeded, so
// its checks can relate encoder, decoder and conv stem values to one another.
sornak_status load_hparams(const gguf_context * g, MoonshineHParams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_rest(g, hp);
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    if (st == SORNAK_STATUS_OK) st = check_epsilon(kName, "stt.moonshine.conv_stem.groupnorm_eps", hp->groupnorm_eps);
    return st;
}

}  // namespace sornak::moonshine
