/*
 * Reads the encoder, decoder and front-end keys of a GGUF file into one CanaryQwenHParams, then
 * checks that the values fit together before a graph is built from them. The three readers run in
 * turn and the first failure ends the load, so validate sees only a record whose required keys
 * were all read. validate also fills in the one value a file may leave out, the projection width.
 * On failure the caller's record may be partly written and must not be used. encoder_hparams is a
 * view of the same record, used here for the shared encoder checks.
 */
#include "arch/canary_qwen/hparams.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/value_checks.h"

namespace sornak::canary_qwen {
namespace {

constexpr const char * kName = "canary_qwen";

sornak_status read_encoder(const gguf_context * g, CanaryQwenHParams * hp) {
    sornak_status st = gguf_require_u32s(g, "stt.canary_qwen.encoder.", kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"d_ff", &hp->enc_d_ff},
                                          {"conv_kernel", &hp->conv_kernel},
                                          {"subsampling_factor", &hp->subsampling_factor},
                                          {"subsampling_channels", &hp->subsampling_channels},
                                          {"pos_emb_max_len", &hp->pos_emb_max_len}});
    if (st != SORNAK_STATUS_OK) return st;
    // Zero marks the key as absent: the read below is optional and its result is ignored, and
    // validate then replaces a remaining 0 with the decoder's hidden size.
    hp->output_dim = 0;
    gguf_try_u32(g, "stt.canary_qwen.perception.output_dim", &hp->output_dim);
    // Read as a signed int, unlike the counts above, so that a negative id arrives here intact and
    // is refused by validate. The upper bound waits for check_vocabulary in the load.
    if (gguf_try_int(g, "stt.canary_qwen.perception.audio_locator_id", &hp->audio_locator_id) != kRead) {
        log_message(kLogError, "%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kName);
        return SORNAK_STATUS_GGUF_LOAD_ERROR;
    }
    return SORNAK_STATUS_OK;
}

sornak_status read_decoder(const gguf_context * g, CanaryQwenHParams * hp) {
    const std::string d = "stt.canary_qwen.decoder.";
    sornak_status st = gguf_require_u32s(g, d, kName,
                                         {{"n_layers", &hp->dec_n_layers},
                                          {"hidden_size", &hp->hidden_size},
                                          {"intermediate_size", &hp->intermediate_size},
                                          {"n_heads", &hp->dec_n_heads},
                                          {"n_kv_heads", &hp->n_kv_heads},
                                          {"head_dim", &hp->head_dim},
                                          {"max_position_embeddings", &hp->max_position_embeddings},
                                          {"vocab_size", &hp->vocab_size}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, d, kName, {{"rms_norm_eps", &hp->rms_norm_eps}, {"rope_theta", &hp->rope_theta}});
    // A file without this key counts as tied. An explicit false is accepted here and refused later
    // by check_vocabulary.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (d + "tie_word_embeddings").c_str(), kName, true, &hp->tie_word_embeddings);
    return st;
}

sornak_status read_frontend(const gguf_context * g, CanaryQwenHParams * hp) {
    const std::string f = "stt.frontend.";
    sornak_status st = gguf_require_u32s(g, f, kName,
                                         {{"sample_rate", &hp->sample_rate},
                                          {"num_mels", &hp->num_mels},
                                          {"n_fft", &hp->n_fft},
                                          {"win_length", &hp->win_length},
                                          {"hop_length", &hp->hop_length}});
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32s(g, f, kName,
                               {{"pre_emphasis", &hp->pre_emphasis}, {"f_min", &hp->f_min}, {"f_max", &hp->f_max}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (f + "pad_mode").c_str(), kName, &hp->pad_mode);
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (f + "normalize").c_str(), kName, &hp->normalize);
    return st;
}

// Takes the record by non-const reference because it resolves output_dim first; the width
// comparison further down relies on that.
sornak_status validate(CanaryQwenHParams & hp) {
    if (hp.output_dim == 0) hp.output_dim = hp.hidden_size;
    // The zero case is split off because a remainder by zero is undefined. With 16 heads, 8
    // key/value heads pass (remainder 0) and 6 fail (remainder 4).
    if (hp.n_kv_heads == 0 ? hp.dec_n_heads != 0 : hp.dec_n_heads % hp.n_kv_heads != 0)
        return log_load_error(kName, "dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", hp.dec_n_heads,
                              hp.n_kv_heads);
    // The product is formed in 64 bits so that large values from a file cannot overflow before the
    // comparison. For example, 16 heads of 128 need a hidden size of exactly 2048.
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim != hp.hidden_size)
        return log_load_error(kName, "dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", hp.dec_n_heads,
                              hp.head_dim, hp.hidden_size);
    if (hp.output_dim != hp.hidden_size)
        return log_load_error(
            kName, "perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
            hp.output_dim, hp.hidden_size);
    if (hp.audio_locator_id < 0) return log_load_error(kName, "audio_locator_id must be >= 0");
    if (hp.subsampling_factor != 8 || hp.num_mels != 128)
        return log_load_error(kName, "only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                              hp.subsampling_factor, hp.num_mels);
    // What the encoder graph loops over and divides by, and the decoder's norm.
    const sornak_status st =
        fastconformer::check_encoder_counts(encoder_hparams(hp), kName, "stt.canary_qwen.encoder.");
    if (st != SORNAK_STATUS_OK) return st;
    return check_epsilon(kName, "stt.canary_qwen.decoder.rms_norm_eps", hp.rms_norm_eps);
}

}  // namespace

// validate runs only after all three readers succeed, since it combines encoder, decoder and
// front-end values.
sornak_status load_hparams(const gguf_context * g, CanaryQwenHParams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_frontend(g, hp);
    return st == SORNAK_STATUS_OK ? validate(*hp) : st;
}

fastconformer::EncoderHparams encoder_hparams(const CanaryQwenHParams & hp) {
    return fastconformer::biased_batch_norm_encoder(hp);
}

}  // namespace sornak::canary_qwen
