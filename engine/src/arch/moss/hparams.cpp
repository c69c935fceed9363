/*
 * Reads the model's hyper-parameters from GGUF metadata into one HParams and rejects combinations
 * the model cannot be built from. load_hparams runs the readers in a fixed order (encoder,
 * decoder, prompt, mel front end), each one only while the status is still OK, and checks the
 * filled struct afterwards, because several checks compare values from different readers. Token
 * ids are checked separately in check_prompt_ids, since their bound is a vocabulary size the
 * caller passes in. The two functions at the end use the loaded values to turn sample counts into
 * chunk lengths and audio token counts.
 */
#include "arch/moss/hparams.h"

#include <cmath>
#include <string>

#include "core/gguf_meta.h"
#include "core/log.h"
#include "model/mel_frontend_keys.h"
#include "model/value_checks.h"

namespace sornak::moss {
namespace {

constexpr const char * kName = "moss";
constexpr size_t kDigits = 10;
// Bounds of the sizes and rates that size buffers or the time-marker arithmetic.
constexpr int32_t kMaxSourcePositions = (1 << 30) - 1;  // twice this many mel frames still count
// This is 16,777,216, which is also the point up to which a float holds each whole number exactly.
constexpr int32_t kMaxPositions = 1 << 24;
constexpr float kMaxAudioTokensPerSecond = 1000.0f;
// With the rate cap above, the longest marker interval is 1000 × 3600 = 3,600,000 placeholders,
// which a float holds exactly and an int32 can count.
constexpr int32_t kMaxMarkerSeconds = 3600;
constexpr int32_t kDefaultChunkSeconds = 30;

// Each read runs only while the status is OK, so the first failure decides the result and the
// fields after it keep their defaults.
sornak_status read_encoder(const gguf_context * g, HParams * hp) {
    const std::string e = "stt.moss.encoder.";
    sornak_status st = gguf_require_u32s(g, e, kName,
                                         {{"n_layers", &hp->enc_n_layers},
                                          {"d_model", &hp->enc_d_model},
                                          {"n_heads", &hp->enc_n_heads},
                                          {"ffn_dim", &hp->enc_ffn_dim},
                                          {"num_mel_bins", &hp->num_mel_bins},
                                          {"max_source_positions", &hp->max_source_positions}});
    if (st == SORNAK_STATUS_OK) st = gguf_require_string(g, (e + "activation").c_str(), kName, &hp->enc_activation);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, "stt.moss.adaptor.input_dim", kName, &hp->adaptor_input_dim);
    if (st == SORNAK_STATUS_OK) st = gguf_require_u32(g, "stt.moss.audio_merge_size", kName, &hp->audio_merge_size);
    return st;
}

// The tied default passed here agrees with validate, which refuses a decoder whose word embeddings
// are not tied.
sornak_status read_decoder(const gguf_context * g, HParams * hp) {
    return speech_llm::read_lm_decoder_keys(g, "stt.moss.decoder.", kName, speech_llm::TieDefault::kTied, hp);
}

// Both instruction arrays or neither: a missing or mistyped one empties the instruction.
void read_instruction_frame(const gguf_context * g, HParams * hp) {
    // Both arrays go into locals first, so hp changes only when both reads succeed; a head without
    // its tail never reaches it.
    std::vector<int32_t> head, tail;
    if (gguf_try_i32_array(g, "stt.moss.prompt_instruction_head_tokens", &head) == 1 &&
        gguf_try_i32_array(g, "stt.moss.prompt_instruction_tail_tokens", &tail) == 1) {
        hp->instruction_head = std::move(head);
        hp->instruction_tail = std::move(tail);
        return;
    }
    // With the instruction empty, instruction_matches_suffix returns false, so the load carries on
    // without the vocabulary feature instead of failing. The required prompt suffix is still used
    // as it stands.
    hp->prompt_instruction.clear();
    hp->instruction_head.clear();
    hp->instruction_tail.clear();
}

sornak_status read_prompt(const gguf_context * g, HParams * hp) {
    sornak_status st = gguf_require_u32(g, "stt.moss.audio_token_id", kName, &hp->audio_token_id);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_f32(g, "stt.moss.audio_tokens_per_second", kName, &hp->audio_tokens_per_second);
    if (st == SORNAK_STATUS_OK)
        st = gguf_require_u32(g, "stt.moss.time_marker_every_seconds", kName, &hp->time_marker_every_seconds);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_bool(g, "stt.moss.enable_time_marker", kName, true, &hp->enable_time_marker);
    if (st == SORNAK_STATUS_OK) st = read_required_i32_array(g, "stt.moss.prompt_prefix_tokens", &hp->prompt_prefix);
    if (st == SORNAK_STATUS_OK) st = read_required_i32_array(g, "stt.moss.prompt_suffix_tokens", &hp->prompt_suffix);
    if (st == SORNAK_STATUS_OK) st = read_required_i32_array(g, "stt.moss.digit_tokens", &hp->digit_tokens);
    if (st == SORNAK_STATUS_OK)
        st = gguf_optional_string(g, "stt.moss.prompt_instruction", kName, "", &hp->prompt_instruction);
    if (st != SORNAK_STATUS_OK) return st;
    // Must follow the read of prompt_instruction, because it may clear that text again.
    read_instruction_frame(g, hp);
    // append_digits indexes this table with c - '0' and has no bound check, so a shorter array
    // would be read past its end.
    if (hp->digit_tokens.size() != kDigits)
        return log_load_error(kName, "stt.moss.digit_tokens must have 10 entries, got %zu", hp->digit_tokens.size());
    return SORNAK_STATUS_OK;
}

sornak_status validate(const HParams & hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0)
        return log_load_error(kName, "encoder hparams must be positive");
    // The positive check above must come first, or zero heads would divide by zero here. Each head
    // takes an equal share of the width: 1024 over 16 heads gives 64 each, while 1000 leaves 8
    // over and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_load_error(kName, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                              hp.enc_n_heads);
    if (hp.enc_activation != "gelu")
        return log_load_error(kName, "unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    // The product is formed in 64 bits so that large values cannot wrap into a false match: 65536
    // × 65536 would be 0 in 32 bits. Together with the later check against enc_d_model, and with a
    // positive merge size, this forces the decoder's hidden size to equal the encoder's d_model.
    // For example, 1024 × 4 = 4096 must hold for both.
    if (hp.audio_merge_size <= 0 || int64_t{hp.adaptor_input_dim} != int64_t{hp.hidden_size} * hp.audio_merge_size)
        return log_load_error(kName, "adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                              hp.hidden_size, hp.audio_merge_size);
    if (const sornak_status st = speech_llm::check_lm_decoder(kName, hp); st != SORNAK_STATUS_OK) return st;
    if (hp.frontend_type != "mel")
        return log_load_error(kName, "unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (!hp.tie_word_embeddings)
        return log_load_error(kName, "decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The adaptor merges encoder frames: its input must be that wide, or the product stops.
    if (int64_t{hp.adaptor_input_dim} != int64_t{hp.enc_d_model} * hp.audio_merge_size)
        return log_load_error(kName, "adaptor_input_dim (%d) != enc d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                              hp.enc_d_model, hp.audio_merge_size);
    // The features are laid out with the front end's mel count, the encoder reads its own.
    if (hp.num_mels != hp.num_mel_bins)
        return log_load_error(kName, "stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                              hp.num_mel_bins);
    if (const sornak_status st = speech_llm::check_lm_rotary_width(kName, hp); st != SORNAK_STATUS_OK) return st;
    // At the upper bound, 2 × 1,073,741,823 = 2,147,483,646 mel frames, one below the largest
    // int32.
    if (hp.max_source_positions < 1 || hp.max_source_positions > kMaxSourcePositions)
        return log_load_error(kName, "stt.moss.encoder.max_source_positions (%d) must be between 1 and %d",
                              hp.max_source_positions, kMaxSourcePositions);
    if (hp.max_position_embeddings < 1 || hp.max_position_embeddings > kMaxPositions)
        return log_load_error(kName, "stt.moss.decoder.max_position_embeddings (%d) must be between 1 and %d",
                              hp.max_position_embeddings, kMaxPositions);
    // The marker arithmetic reads both only when markers are on.
    if (!hp.enable_time_marker) return SORNAK_STATUS_OK;
    const float rate = hp.audio_tokens_per_second;
    // The finite test is needed for NaN, which makes both comparisons false and would otherwise
    // pass.
    if (!std::isfinite(rate) || rate <= 0.0f || rate > kMaxAudioTokensPerSecond)
        return log_load_error(kName, "stt.moss.audio_tokens_per_second (%g) must be above 0 and at most %g",
                              static_cast<double>(rate), static_cast<double>(kMaxAudioTokensPerSecond));
    if (hp.time_marker_every_seconds < 1 || hp.time_marker_every_seconds > kMaxMarkerSeconds)
        return log_load_error(kName, "stt.moss.time_marker_every_seconds (%d) must be between 1 and %d",
                              hp.time_marker_every_seconds, kMaxMarkerSeconds);
    return SORNAK_STATUS_OK;
}

// Stops at the first bad id and names its key and index. The upper bound is exclusive, so a
// vocabulary of 100 tokens allows ids 0 to 99. An empty array passes, which matters for an
// instruction head and tail that were cleared.
sornak_status check_ids(const char * key, const std::vector<int32_t> & ids, int32_t vocab_size) {
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] < 0 || ids[i] >= vocab_size)
            return log_load_error(kName, "%s[%zu] (%d) is outside the vocabulary (%d tokens)", key, i, ids[i],
                                  vocab_size);
    return SORNAK_STATUS_OK;
}

}  // namespace

sornak_status read_required_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> * out) {
    const int got = gguf_try_i32_array(g, key, out);
    if (got == kAbsent) return log_load_error(kName, "missing required KV %s", key);
    if (got == kWrongType) return log_load_error(kName, "KV %s has wrong type (want i32 array)", key);
    // Reached only when the key was present with the right type. The prefix, suffix and digit
    // arrays are read through here, so none of them is empty after a successful load.
    if (out->empty()) return log_load_error(kName, "KV %s is an empty array", key);
    return SORNAK_STATUS_OK;
}

sornak_status load_hparams(const gguf_context * g, HParams * hp) {
    if (!g || !hp) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The fields are written straight into the caller's struct, so after a failure it holds a mix
    // of read values and defaults and must not be used.
    sornak_status st = read_encoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_decoder(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_prompt(g, hp);
    if (st == SORNAK_STATUS_OK) st = read_mel_frontend_keys(g, kName, hp);
    // Has to follow all four readers: it compares, for instance, num_mels from the front end with
    // num_mel_bins from the encoder.
    if (st == SORNAK_STATUS_OK) st = validate(*hp);
    if (st == SORNAK_STATUS_OK) st = check_epsilon(kName, "stt.moss.decoder.rms_norm_eps", hp->rms_norm_eps);
    return st;
}

sornak_status check_prompt_ids(const HParams & hp, int32_t vocab_size) {
    // The same half-open range as in check_ids, written out because this is a single value with no
    // index to report.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= vocab_size)
        return log_load_error(kName, "stt.moss.audio_token_id (%d) is outside the vocabulary (%d tokens)",
                              hp.audio_token_id, vocab_size);
    sornak_status st = check_ids("stt.moss.prompt_prefix_tokens", hp.prompt_prefix, vocab_size);
    if (st == SORNAK_STATUS_OK) st = check_ids("stt.moss.prompt_suffix_tokens", hp.prompt_suffix, vocab_size);
    if (st == SORNAK_STATUS_OK) st = check_ids("stt.moss.digit_tokens", hp.digit_tokens, vocab_size);
    if (st == SORNAK_STATUS_OK)
        st = check_ids("stt.moss.prompt_instruction_head_tokens", hp.instruction_head, vocab_size);
    if (st == SORNAK_STATUS_OK)
        st = check_ids("stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail, vocab_size);
    return st;
}

int64_t chunk_samples(const HParams & hp) {
    // A size below 1 counts as unset. At 16000 Hz the fallback is 30 × 16000 = 480,000 samples,
    // multiplied in 64 bits.
    return hp.n_samples >= 1 ? hp.n_samples : int64_t{kDefaultChunkSeconds} * hp.sample_rate;
}

int32_t audio_token_count(const HParams & hp, int64_t samples) {
    // Samples behind one audio token: the hop, times two mel frames per encoder frame, times the
    // encoder frames merged into one embedding. A hop of 160 and a merge of 4 give 1280.
    const int64_t per_token = int64_t{hp.hop_length} * 2 * hp.audio_merge_size;
    // Guards the division below against a zero hop or merge size, and gives no tokens for no
    // audio.
    if (per_token <= 0 || samples <= 0) return 0;
    // Rounds up, so a partly filled last token still counts. With 1280 samples per token, 480,000
    // samples give 375 tokens and 480,001 give 376.
    return static_cast<int32_t>((samples + per_token - 1) / per_token);
}

}  // namespace sornak::moss
