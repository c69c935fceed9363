/*
 * Fills an Hparams from a GGUF file's metadata and then checks the relations between the values
 * that the graphs depend on. Each reading step runs only if the one before it returned OK, so the
 * status handed back belongs to the first failure. The checks wait until every key is read,
 * because several of them compare an encoder value with a decoder or front-end value. After a
 * failure the Hparams may be partly filled, so its contents count only when the status is OK.
 */
#include "arch/qwen3_asr/hparams.h"

#include <climits>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::qwen3_asr {
namespace {

constexpr const char * kName = "qwen3_asr";

// The numeric keys and the activation are required here. Signs and ranges are not judged at this
// point; validate does that once the decoder and front-end values are known too.
sornak_status read_encoder(const gguf_context * g, Hparams * hp) {
    const std::string e = "stt.qwen3_asr.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"ffn_dim", &hp->enc_ffn_dim},
                                          {"num_mel_bins", &hp->num_mel_bins},
                                          {"downsample_hidden", &hp->downsample_hidden},
                                          {"output_dim", &hp->output_dim},
                                          {"max_source_positions", &hp->max_source_positions},
                                          {"n_window", &hp->n_window},
                                          {"n_window_infer", &hp->n_window_infer},
                                          {"conv_chunksize", &hp->conv_chunksize}});
    // The temporary string made by the concatenation lives until the end of the full call, so its
    // c_str() stays valid while the key is looked up.
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (e + "activation").c_str(), kName, &hp->enc_activation);
    return st;
}

// Goes through three key groups: the shared decoder fields, the rotary settings, and the audio
// token ids. The ids sit directly under the model prefix, not under the decoder prefix.
sornak_status read_decoder(const gguf_context * g, Hparams * hp) {
    const std::string d = "stt.qwen3_asr.decoder.";
    sornak_status st = speech_llm::read_lm_block_keys(g, d, kName, hp);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, d, kName,
                               {{"rope_mrope_section_t", &hp->mrope_section_t},
                                {"rope_mrope_section_h", &hp->mrope_section_h},
                                {"rope_mrope_section_w", &hp->mrope_section_w}});
    // A file without this key counts as interleaved. An explicit false is still read without error
    // here and is turned down later by validate.
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, (d + "rope_mrope_interleaved").c_str(), kName, true, &hp->mrope_interleaved);
    if (st == SORNAK_STATUS_OK) st = speech_llm::read_lm_context_keys(g, d, kName, speech_llm::TieDefault::kTied, hp);
    // Only the presence of the ids is settled here. Their range is checked by the load step, which
    // has the tokenizer's vocabulary at hand.
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32s(g, "stt.qwen3_asr.", kName,
                               {{"audio_token_id", &hp->audio_token_id},
                                {"audio_start_token_id", &hp->audio_start_token_id},
                                {"audio_end_token_id", &hp->audio_end_token_id}});
    return st;
}

// Returns at the first check that fails, so a check may rely on the ones above it.
sornak_status validate(const Hparams & hp) {
    // Besides refusing empty geometry, this keeps the modulo by enc_n_heads below from dividing by
    // zero.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.downsample_hidden <= 0 || hp.output_dim <= 0)
        return log_load_error(kName, "encoder hparams must be positive");
    // The heads split d_model evenly: 1024 over 16 heads gives 64 per head, while 1024 over 12
    // leaves 4 over and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(kName, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    if (const sornak_status st = speech_llm::check_lm_decoder(kName, hp); st != SORNAK_STATUS_OK) return st;
    if (hp.enc_activation != "gelu")
        return log_load_error(kName, "unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (!hp.tie_word_embeddings)
        return log_load_error(
            kName, "decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
    // Widened to 64 bits before adding, so three large section values cannot overflow. With
    // head_dim 128 the sections must add up to 64, for example 24 + 20 + 20. The prefill graph has
    // one position per token, and that stands for all three axes only if the sections cover the
    // whole half head.
    const int64_t sections = int64_t{hp.mrope_section_t} + hp.mrope_section_h + hp.mrope_section_w;
    if (sections != hp.head_dim / 2)
        return log_load_error(
            kName, "mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
            static_cast<int>(sections), hp.head_dim / 2);
    if (!hp.mrope_interleaved)
        return log_load_error(
            kName,
            "dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
            "MRoPE layout");
    // Encoder rows take the place of placeholder embedding rows in the decoder input, so both must
    // have the same width; there is no adapting step between them.
    if (hp.output_dim != hp.hidden_size)
        return log_load_error(kName, "enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                              hp.output_dim, hp.hidden_size);
    // The features are laid out with the front end's mel count and the chunks are packed with the
    // encoder's: they must agree, or a run reads past the features.
    if (hp.num_mels != hp.num_mel_bins)
        return log_load_error(kName, "stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                              hp.num_mel_bins);
    // The position table divides by d_model / 2 - 1 and pairs sine and cosine halves.
    if (hp.enc_d_model < 4 || hp.enc_d_model % 2 != 0)
        return log_load_error(kName, "encoder d_model (%d) must be even and at least 4 for the sinusoidal positions",
                              hp.enc_d_model);
    if (const sornak_status st = speech_llm::check_lm_rotary_width(kName, hp); st != SORNAK_STATUS_OK) return st;
    // A chunk is 2 x n_window mel frames.
    if (hp.n_window < 1 || hp.n_window > INT_MAX / 2)
        return log_load_error(kName, "encoder n_window (%d) must be between 1 and %d", hp.n_window, INT_MAX / 2);
    // Every run fills whole chunks; one whose audio tokens no context holds would only be padding.
    if (conv_out_len(2 * hp.n_window) > hp.max_position_embeddings)
        return log_load_error(
            kName,
            "a chunk of encoder n_window (%d) gives %d audio tokens, more than the %d positions of the decoder context",
            hp.n_window, conv_out_len(2 * hp.n_window), hp.max_position_embeddings);
    // The last check, so its status is also the result of the whole validation.
    return check_epsilon(kName, "stt.qwen3_asr.decoder.rms_norm_eps", hp.rms_norm_eps);
}

}  // namespace

// The tokenizer fields bos_id, eos_id and n_vocab keep their defaults here; check_vocabulary fills
// them afterwards.
sornak_status load_hparams(const gguf_context * g, Hparams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_mel_frontend_keys(g, kName, hp);
    return st == SORNAK_STATUS_OK ? validate(*hp) : st;
}

}  // namespace sornak::qwen3_asr
