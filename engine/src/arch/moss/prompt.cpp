/*
 * Assembles the token sequence for the decoder: prefix, audio placeholders broken up by elapsed
 * seconds, and suffix. build_prompt joins the three, with either the file's suffix or one passed
 * in. build_vocabulary_suffix makes that other suffix from the caller's terms, using the same
 * head, text and tail layout that was compared with the file's suffix at load.
 */
#include "arch/moss/prompt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "text/prompting.h"

namespace sornak::moss {
namespace {

constexpr const char * kLabel = " Hotwords: ";
constexpr const char * kCjkLabel = "热词提示：";

// A lead byte of a common CJK character among the instruction's bytes (all but the last two).
bool instruction_in_cjk(const std::string & text) {
    if (text.size() < 3) return false;
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // In UTF-8 these lead bytes cover U+4000 to U+9FFF. Continuation bytes lie between 0x80
        // and 0xBF, so they cannot be mistaken for one.
        if (b >= 0xE4 && b <= 0xE9) return true;
    }
    return false;
}

// Needs a non-negative value, since a minus sign would index outside the table. 15 becomes the
// entries for 1 and 5.
void append_digits(const HParams & hp, int64_t seconds, speech_llm::AudioPrompt * out) {
    for (const char c : std::to_string(seconds)) out->add(hp.digit_tokens[static_cast<size_t>(c - '0')]);
}

}  // namespace

void emit_audio_span(const HParams & hp, int32_t t_enc, speech_llm::AudioPrompt * out) {
    const int32_t every = hp.time_marker_every_seconds;
    const float rate = hp.audio_tokens_per_second;
    int64_t placed = 0;
    if (hp.enable_time_marker && t_enc >= 1 && every >= 1 && rate > 0.0f) {
        // Placeholders per marker interval and whole seconds of audio, both truncated.
        const float interval = std::floor(rate * static_cast<float>(every));
        const float seconds = std::floor(static_cast<float>(t_enc) / rate);
        if (interval >= 1.0f && std::isfinite(seconds)) {
            // Clamped while still a float, because converting an out-of-range float to an integer
            // is undefined.
            const int64_t per = static_cast<int64_t>(std::min(interval, static_cast<float>(t_enc)));
            const int64_t last = static_cast<int64_t>(std::min(seconds, static_cast<float>(INT32_MAX)));
            for (int64_t d = every; d <= last; d += every) {
                // With a rate of 12.5, a marker every 5 s and 375 embeddings, the interval is 62
                // and the audio 30 s. Markers 5, 10 … 30 follow 62, 124 … 372 placeholders.
                const int64_t upto = std::min<int64_t>(d / every * per, t_enc);
                out->add_audio(hp.audio_token_id, static_cast<int32_t>(upto - placed));
                placed = upto;
                append_digits(hp, d, out);
            }
        }
    }
    // Adds what the markers left over, 3 in that example, or the whole span without markers, so
    // the placeholders total t_enc.
    out->add_audio(hp.audio_token_id, static_cast<int32_t>(t_enc - placed));
}

speech_llm::AudioPrompt build_prompt(const HParams & hp, int32_t t_enc, const std::vector<int32_t> * suffix) {
    speech_llm::AudioPrompt p;
    p.add(hp.prompt_prefix);
    emit_audio_span(hp, t_enc, &p);
    p.add(suffix ? *suffix : hp.prompt_suffix);
    return p;
}

sornak_status build_vocabulary_suffix(const MossModel & m, const sornak_run_params * params, int32_t budget,
                                      std::vector<int32_t> * suffix, int32_t * kept) {
    const HParams & hp = m.hparams;
    *suffix = hp.prompt_suffix;
    *kept = 0;
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    if (terms.empty()) return SORNAK_STATUS_OK;
    const VocabJoiner joiner{instruction_in_cjk(hp.prompt_instruction) ? kCjkLabel : kLabel, ", ", ""};
    PromptTokens tokens;
    sornak_status st = build_prompt_tokens(m.vocab, terms, joiner, "", budget, "moss run", &tokens);
    if (st != SORNAK_STATUS_OK) return st;
    *kept = static_cast<int32_t>(tokens.vocab_ids.size() + tokens.context_ids.size());
    if (tokens.kept_terms < 1) return SORNAK_STATUS_OK;
    std::vector<int32_t> encoded;
    // Instruction and terms are encoded as one string, because a tokenizer may merge characters
    // across the join.
    if ((st = m.vocab.encode(hp.prompt_instruction + tokens.vocab_text, &encoded)) != SORNAK_STATUS_OK) return st;
    *suffix = hp.instruction_head;
    suffix->insert(suffix->end(), encoded.begin(), encoded.end());
    suffix->insert(suffix->end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moss
