/*
 * Turns a model file's metadata into a checked HParams record. load_hparams pulls the keys through
 * a Reader, which keeps the first failing status and turns later reads into no-ops, so a long
 * chain needs a single status test at its end. Only a completely read record goes on to validate,
 * which tests single values first and then the relations between them, and last comes the test of
 * the normalisation epsilon. Some defaults are taken from fields read earlier, so the order of the
 * reads matters. The optional-value and window readers are also callable on their own, without a
 * Reader.
 */
#include "arch/moonshine_streaming/hparams.h"

#include "moonshine/hparam_checks.h"

#include <initializer_list>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::moonshine_streaming {
namespace {

using moonshine::check_rotary_and_frontend;
using moonshine::check_special_ids;

constexpr const char * kName = "moonshine_streaming";
// Joins the prefix by literal concatenation, so k must be a string literal: KEY("encoder.d_model")
// is "stt.moonshine_streaming.encoder.d_model". The stt.frontend and stt.capability keys lie
// outside this prefix and are spelled out in full.
#define KEY(k) "stt.moonshine_streaming." k

// Keys read in table order; after the first failure no further key is read (or logged).
class Reader {
  public:
    explicit Reader(const gguf_context * g) : g_(g) {}
    sornak_status status() const { return st_; }

    // A skipped or chained call returns the same reader, and a skipped read leaves its target as
    // it was.
    Reader & u32(const char * key, int32_t * out) {
        if (ok()) st_ = gguf_require_u32(g_, key, kName, out);
        return *this;
    }
    Reader & f32(const char * key, float * out) {
        if (ok()) st_ = gguf_require_f32(g_, key, kName, out);
        return *this;
    }
    Reader & str(const char * key, std::string * out) {
        if (ok()) st_ = gguf_require_string(g_, key, kName, out);
        return *this;
    }
    // The default is an ordinary argument, evaluated even when the read is then skipped, so it may
    // hold an unread field's value without harm.
    Reader & u32_or(const char * key, int32_t def, int32_t * out) {
        if (ok()) st_ = read_optional_u32(g_, key, def, out);
        return *this;
    }
    Reader & f32_or(const char * key, float def, float * out) {
        if (ok()) st_ = read_optional_f32(g_, key, def, out);
        return *this;
    }
    Reader & bool_or(const char * key, bool def, bool * out) {
        if (ok()) st_ = gguf_optional_bool(g_, key, kName, def, out);
        return *this;
    }
    // Takes no key because read_sliding_windows fixes it; the list is required, with no default.
    Reader & windows(std::vector<int32_t> * out) {
        if (ok()) st_ = read_sliding_windows(g_, out);
        return *this;
    }

  private:
    bool ok() const { return st_ == SORNAK_STATUS_OK; }

    // Borrowed, so the context must outlive the reader.
    const gguf_context * g_;
    sornak_status st_ = SORNAK_STATUS_OK;
};

// Zero counts as a failure, which also catches a size left at its struct default.
bool all_positive(std::initializer_list<int32_t> values) {
    for (const int32_t v : values)
        if (v < 1) return false;
    return true;
}

// Expects every key to have been read. The order of the checks matters, since later ones rely on
// the layer counts, sizes and vocabulary size already being positive. The first failed check logs
// its reason and ends validation.
sornak_status validate(const HParams & hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim}))
        return log_load_error(kName, "encoder hparams must be positive");
    // The product is widened to 64 bits because two valid 32-bit factors can overflow: 65536 heads
    // of 65536 would need 2^32. The encoder may be wider than its heads together, so 8 heads of 32
    // fit a d_model of 320.
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim) {
        return log_load_error(kName, "encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                              hp.enc_n_heads, hp.enc_head_dim);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim, hp.dec_ffn_dim,
                       hp.max_position, hp.vocab_size}))
        return log_load_error(kName, "decoder hparams must be positive");
    // Each decode holds a cache row per position and layer, the adapter a row per encoder frame.
    if (hp.max_position > kMaxPositions)
        return log_load_error(kName, "max_position_embeddings=%d exceeds the supported %d", hp.max_position,
                              kMaxPositions);
    // Stricter than the encoder's rule: the heads must fill the width exactly, so 8 heads of 32
    // need a d_model of 256 and 320 is refused.
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim) {
        return log_load_error(kName, "decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                              hp.dec_n_heads, hp.dec_head_dim);
    }
    // An exact, case-sensitive match, so "GELU" is refused as well.
    if (hp.enc_activation != "gelu")
        return log_load_error(kName, "only \"gelu\" encoder activation supported (got \"%s\")",
                              hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_load_error(kName, "only \"silu\" decoder activation supported (got \"%s\")",
                              hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return log_load_error(
            kName, "tie_word_embeddings=true is not supported (reference always carries a separate proj_out.weight)");
    if (hp.attention_bias) return log_load_error(kName, "attention_bias=true is not supported");
    if (const sornak_status st =
            check_rotary_and_frontend(kName, hp.partial_rotary_factor, hp.frontend_type, hp.sample_rate);
        st != SORNAK_STATUS_OK)
        return st;
    if (hp.frame_len < 1) return log_load_error(kName, "invalid encoder frame_len=%d", hp.frame_len);
    // Six layers need twelve entries. This must precede the loop below, which reads entries 2l and
    // 2l + 1 without a bounds check, as encode_windowed and encode_window do later. The cast to an
    // unsigned type relies on the layer count having been found positive above.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        return log_load_error(kName, "encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                              hp.sliding_windows.size(), hp.enc_n_layers);
    }
    // A layer whose window holds neither the frame itself nor a later one attends to nothing: its
    // soft-max has no finite score and every output is undefined.
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const int32_t left = hp.sliding_windows[2 * static_cast<size_t>(l)];
        const int32_t right = hp.sliding_windows[2 * static_cast<size_t>(l) + 1];
        // The bounds are exclusive: left 1 admits the frame itself (distance 0) and right 2 admits
        // the next one (distance 1). A pair such as left 0, right 1 therefore admits neither and
        // is refused.
        if (left < 1 && right < 2) {
            return log_load_error(kName, "encoder layer %d window (left %d, right %d) admits no frame", l, left, right);
        }
    }
    // The key defaults to encoder.d_model, so this can fail only for a file that states a
    // different value itself.
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return log_load_error(kName, "encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                              hp.encoder_hidden_size, hp.enc_d_model);
    }
    // Without the projection the adapted encoder frames are the decoder's cross-attention input.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        return log_load_error(kName, "encoder d_model (%d) != decoder d_model (%d) and the adapter has no projection",
                              hp.enc_d_model, hp.dec_d_model);
    }
    // Comes last, when vocab_size is known to be at least 1.
    return check_special_ids(kName, {hp.bos_id, hp.eos_id, hp.pad_id, hp.decoder_start_id}, hp.vocab_size);
}

}  // namespace

sornak_status read_optional_u32(const gguf_context * g, const char * key, int32_t def, int32_t * out) {
    return gguf_optional_u32(g, key, kName, def, out);
}

sornak_status read_optional_f32(const gguf_context * g, const char * key, float def, float * out) {
    return gguf_optional_f32(g, key, kName, def, out);
}

// The entries alternate left and right, layer by layer. Their number is not compared with the
// layer count here; validate does that.
sornak_status read_sliding_windows(const gguf_context * g, std::vector<int32_t> * out) {
    return gguf_require_int_array(g, KEY("encoder.sliding_windows"), kName, out);
}

// On failure the record may be partly filled with the values read before the failing key, so
// callers must go by the status and not use the fields.
sornak_status load_hparams(const gguf_context * g, HParams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    Reader r(g);
    r.u32(KEY("encoder.n_layers"), &hp->enc_n_layers)
        .u32(KEY("encoder.d_model"), &hp->enc_d_model)
        .u32(KEY("encoder.n_heads"), &hp->enc_n_heads);
    // The default is the field stored by the statement above, so encoder.n_heads has to be read
    // first. Had that read failed, this one would be skipped and the stale default never used.
    r.u32_or(KEY("encoder.n_kv_heads"), hp->enc_n_heads, &hp->enc_n_kv_heads)
        .u32(KEY("encoder.head_dim"), &hp->enc_head_dim)
        .u32(KEY("encoder.ffn_dim"), &hp->enc_ffn_dim)
        .str(KEY("encoder.activation"), &hp->enc_activation)
        .f32(KEY("encoder.frame_ms"), &hp->frame_ms)
        .u32(KEY("encoder.frame_len"), &hp->frame_len)
        .windows(&hp->sliding_windows);
    r.u32(KEY("decoder.n_layers"), &hp->dec_n_layers)
        .u32(KEY("decoder.d_model"), &hp->dec_d_model)
        .u32(KEY("decoder.n_heads"), &hp->dec_n_heads);
    // Same dependency as for the encoder: decoder.n_heads must already be stored to serve as the
    // default.
    r.u32_or(KEY("decoder.n_kv_heads"), hp->dec_n_heads, &hp->dec_n_kv_heads)
        .u32(KEY("decoder.head_dim"), &hp->dec_head_dim)
        .u32(KEY("decoder.ffn_dim"), &hp->dec_ffn_dim)
        .str(KEY("decoder.activation"), &hp->dec_activation)
        .u32(KEY("decoder.vocab_size"), &hp->vocab_size)
        .u32(KEY("decoder.max_position_embeddings"), &hp->max_position)
        .bool_or(KEY("decoder.tie_word_embeddings"), false, &hp->tie_word_embeddings)
        .u32(KEY("bos_token_id"), &hp->bos_id)
        .u32(KEY("eos_token_id"), &hp->eos_id)
        .u32(KEY("pad_token_id"), &hp->pad_id)
        .u32(KEY("decoder_start_token_id"), &hp->decoder_start_id)
        .f32_or(KEY("partial_rotary_factor"), 0.8f, &hp->partial_rotary_factor)
        .f32_or(KEY("rope_theta"), 10000.0f, &hp->rope_theta)
        .bool_or(KEY("attention_bias"), false, &hp->attention_bias)
        .u32_or(KEY("pad_head_dim_to_multiple_of"), 0, &hp->pad_head_dim_to)
        .f32_or(KEY("cmvn_eps"), 1e-6f, &hp->cmvn_eps);
    // Defaults to the encoder width read at the start, so a file without this key passes the
    // agreement check in validate.
    r.u32_or(KEY("encoder_hidden_size"), hp->enc_d_model, &hp->encoder_hidden_size)
        .bool_or(KEY("adapter_has_proj"), false, &hp->adapter_has_proj)
        .str("stt.frontend.type", &hp->frontend_type)
        .u32("stt.frontend.sample_rate", &hp->sample_rate)
        .bool_or("stt.capability.lang_detect", false, &hp->cap_lang_detect)
        .bool_or("stt.capability.translate", false, &hp->cap_translate)
        .bool_or("stt.capability.timestamps", false, &hp->cap_timestamps)
        .bool_or("stt.capability.streaming", true, &hp->cap_streaming);
    sornak_status st = r.status();
    // Skipped after a failed read; otherwise fields still at zero would log a second, misleading
    // error about non-positive sizes.
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    if (st == SORNAK_STATUS_OK) st = check_epsilon(kName, KEY("cmvn_eps"), hp->cmvn_eps);
    return st;
}

}  // namespace sornak::moonshine_streaming
