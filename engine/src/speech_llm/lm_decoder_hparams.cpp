/*
 * Reads a language model's hyper-parameters from GGUF metadata into LmDecoderFields, checks them
 * and converts them for the decoder blocks. The readers chain on the status, so the first failing
 * key ends the read and the fields after it are not read. The checks nest from sizes to heads to
 * activation, each running the previous one first, while the rotary width check stands apart and
 * must be called separately. lm_hparams copies values without checking them, so the checks belong
 * before it.
 */
#include "speech_llm/lm_decoder_hparams.h"

#include "core/gguf_meta.h"
#include "core/log.h"

namespace sornak::speech_llm {

sornak_status read_lm_block_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                 LmDecoderFields * out) {
    sornak_status st = gguf_require_u32s(g, prefix, name,
                                         {{"n_layers", &out->dec_n_layers},
                                          {"hidden_size", &out->hidden_size},
                                          {"intermediate_size", &out->intermediate_size},
                                          {"n_heads", &out->dec_n_heads},
                                          {"n_kv_heads", &out->n_kv_heads},
                                          {"head_dim", &out->head_dim}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (prefix + "hidden_act").c_str(), name, &out->hidden_act);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, prefix, name,
                               {{"rms_norm_eps", &out->rms_norm_eps}, {"rope_theta", &out->rope_theta}});
    return st;
}

sornak_status read_lm_context_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                   TieDefault tie_default, LmDecoderFields * out) {
    sornak_status st =
        gguf_require_u32(g, (prefix + "max_position_embeddings").c_str(), name, &out->max_position_embeddings);
    // The comparison turns the caller's enum into the boolean used when the key is absent.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (prefix + "tie_word_embeddings").c_str(), name, tie_default == TieDefault::kTied,
                                &out->tie_word_embeddings);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, (prefix + "vocab_size").c_str(), name, &out->vocab_size);
    return st;
}

sornak_status read_lm_decoder_keys(const gguf_context * g, const std::string & prefix, const char * name,
                                   TieDefault tie_default, LmDecoderFields * out) {
    // The context keys are not tried after a block failure, so the status returned is that of the
    // earlier key.
    const sornak_status st = read_lm_block_keys(g, prefix, name, out);
    return st == SORNAK_STATUS_OK ? read_lm_context_keys(g, prefix, name, tie_default, out) : st;
}

sornak_status check_lm_sizes(const char * name, const LmDecoderFields & dec) {
    // Zero is refused along with negatives, which lets later code divide by these counts.
    if (dec.dec_n_layers <= 0 || dec.hidden_size <= 0 || dec.dec_n_heads <= 0 || dec.n_kv_heads <= 0 ||
        dec.head_dim <= 0 || dec.intermediate_size <= 0)
        return log_load_error(name, "decoder hparams must be positive");
    return SORNAK_STATUS_OK;
}

sornak_status check_lm_heads(const char * name, const LmDecoderFields & dec) {
    // The size check must come first: it rules out a zero n_kv_heads, which would make the
    // remainder below undefined.
    if (const sornak_status st = check_lm_sizes(name, dec); st != SORNAK_STATUS_OK) return st;
    // Key/value heads are shared by equal groups of query heads: 16 over 4 gives groups of 4,
    // while 14 over 4 leaves 2 and is refused.
    if (dec.dec_n_heads % dec.n_kv_heads != 0)
        return log_load_error(name, "n_heads (%d) not divisible by n_kv_heads (%d)", dec.dec_n_heads, dec.n_kv_heads);
    return SORNAK_STATUS_OK;
}

sornak_status check_lm_decoder(const char * name, const LmDecoderFields & dec) {
    if (const sornak_status st = check_lm_heads(name, dec); st != SORNAK_STATUS_OK) return st;
    // Both names denote the same function, x times the sigmoid of x.
    if (dec.hidden_act != "silu" && dec.hidden_act != "swish")
        return log_load_error(name, "unsupported decoder hidden_act \"%s\" (only silu/swish)", dec.hidden_act.c_str());
    return SORNAK_STATUS_OK;
}

sornak_status check_lm_rotary_width(const char * name, const LmDecoderFields & dec) {
    // The rotary embedding turns pairs of a head's values; an odd width stops the computation.
    if (dec.head_dim % 2 != 0)
        return log_load_error(name, "decoder head_dim (%d) must be even for the rotary embedding", dec.head_dim);
    return SORNAK_STATUS_OK;
}

LmHparams lm_hparams(const LmDecoderFields & dec) {
    LmHparams lm;
    lm.n_head = dec.dec_n_heads;
    lm.n_kv_head = dec.n_kv_heads;
    lm.head_dim = dec.head_dim;
    // The model's position limit goes in as the rotary embedding's original context length, not as
    // a cache size.
    lm.rope_n_ctx_orig = dec.max_position_embeddings;
    lm.rms_eps = dec.rms_norm_eps;
    lm.rope_theta = dec.rope_theta;
    return lm;
}

}  // namespace sornak::speech_llm
