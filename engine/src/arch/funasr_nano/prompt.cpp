/*
 * Builds the token sequence that surrounds the audio rows of a run. The hot words are first fitted
 * into a token budget as text, then build_prompt sets that text and the language between the fixed
 * chat literals, with the audio placeholders between the instruction and the closing of the user
 * turn. All text goes through tokenize_chat, which gathers plain text and has flush encode it
 * whenever a marker or the end is reached. Nothing is kept between calls.
 */
#include "arch/funasr_nano/prompt.h"

#include <stdexcept>

#include "core/log.h"

namespace sornak::funasr_nano {
namespace {

constexpr const char * kMultilingualVariant = "fun-asr-mlt-nano-2512";
constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>";

// Appends the ids of `text` (nothing for an empty one) and empties it.
sornak_status flush(const Tokenizer & tok, std::string & text, std::vector<int32_t> * out) {
    if (text.empty()) return SORNAK_STATUS_OK;
    // Encoding into a local list leaves `out` and `text` untouched when the encoder fails or
    // throws.
    std::vector<int32_t> ids;
    sornak_status st = SORNAK_STATUS_OK;
    try {
        st = tok.encode(text, &ids);
    } catch (const std::invalid_argument &) {
        // Caller text that is not UTF-8.
        log_message(kLogError, "funasr_nano: prompt text is not valid UTF-8");
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (st != SORNAK_STATUS_OK) return st;
    out->insert(out->end(), ids.begin(), ids.end());
    text.clear();
    return SORNAK_STATUS_OK;
}

}  // namespace

bool default_itn(const FunAsrNanoModel & m, const sornak_run_params * params) {
    const int32_t itn = params ? params->itn : SORNAK_TOGGLE_DEFAULT;
    if (itn == SORNAK_TOGGLE_OFF) return false;
    if (itn == SORNAK_TOGGLE_ON) return true;
    // An exact match on the variant name; any other variant gets false, which makes build_prompt
    // add the request for no normalisation.
    return m.variant == kMultilingualVariant;
}

int32_t audio_token_count(int32_t n_frames, bool low_frame_rate) {
    // Rounds up: 8 frames give 1 token, 9 give 2. Needs at least one frame, since 0 would also
    // give 1; run rejects such input beforehand.
    return low_frame_rate ? (n_frames - 1) / 8 + 1 : n_frames;
}

sornak_status build_vocabulary_text(const Tokenizer & tok, const sornak_run_params * params, int32_t budget,
                                    const char * tag, PromptTokens * out) {
    *out = PromptTokens{};
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    if (terms.empty()) return SORNAK_STATUS_OK;
    return build_prompt_tokens(tok, terms, VocabJoiner{kHotWordHeader, kHotWordSeparator, kHotWordClosing}, "", budget,
                               tag, out);
}

sornak_status tokenize_chat(const Tokenizer & tok, const ChatPieces & chat, const std::vector<PromptText> & texts,
                            std::vector<int32_t> * out) {
    std::string plain;
    for (const PromptText & t : texts) {
        std::string_view rest = t.text;
        // Caller text never enters this loop, so a marker spelled out in a hot word stays ordinary
        // text.
        while (t.literal) {
            const size_t start = rest.find(kImStart), end = rest.find(kImEnd);
            if (start == std::string_view::npos && end == std::string_view::npos) break;
            // A marker that is not found has position npos, the largest size_t, so the one present
            // wins. In "<|im_end|>\n<|im_start|>assistant\n" the end marker at 0 comes before the
            // start marker at 11.
            const bool end_first = end < start;
            const size_t at = end_first ? end : start;
            plain.append(rest.substr(0, at));
            // The text before the marker must be encoded first, or the ids would come out in the
            // wrong order.
            if (const sornak_status st = flush(tok, plain, out); st != SORNAK_STATUS_OK) return st;
            out->push_back(end_first ? chat.im_end : chat.im_start);
            rest.remove_prefix(at + (end_first ? kImEnd : kImStart).size());
        }
        // The tail is not flushed here, so it joins the next text and the tokenizer sees
        // instruction, language and colon as one string.
        plain.append(rest);
    }
    return flush(tok, plain, out);
}

sornak_status build_prompt(const Tokenizer & tok, const ChatPieces & chat, const std::string & hot_words,
                           const char * language, bool itn, int32_t n_audio, speech_llm::AudioPrompt * out) {
    *out = speech_llm::AudioPrompt{};
    const bool named = language && language[0];
    std::vector<PromptText> user = {{kSystemAndUserOpening}, {hot_words, false}};
    user.push_back({named ? kInstructionWithLanguage : kInstruction});
    if (named) user.push_back({language, false});
    if (!itn) user.push_back({kNoNormalisation});
    user.push_back({kInstructionEnd});
    std::vector<int32_t> ids;
    sornak_status st = tokenize_chat(tok, chat, user, &ids);
    if (st != SORNAK_STATUS_OK) return st;
    out->add(ids).add_audio(kAudioPlaceholder, n_audio);
    // tokenize_chat appends to its output; without this the tokens before the audio would be
    // repeated after it.
    ids.clear();
    if ((st = tokenize_chat(tok, chat, {{kUserClosingAndAssistant}}, &ids)) != SORNAK_STATUS_OK) return st;
    out->add(ids);
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::funasr_nano
