/*
 * Builds the token ids that surround the audio embeddings in the decoder's prompt, and sets how
 * many tokens a run may generate. build_prompt picks one instruction for the task, lets keywords
 * extend it, and then lays it out with role markers or as plain text; the audio belongs between
 * the resulting prefix and suffix. A flag for plain transcription travels from the first step to
 * the later ones, because keywords and a transcript prefix depend on it. validate_run judges
 * conflicting options from the run parameters alone, without building a prompt.
 */
#include "arch/granite/prompt.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "core/log.h"
#include "decode/generation_budget.h"
#include "text/prompting.h"

namespace sornak::granite {
namespace {

constexpr std::string_view kVariant2b = "granite-speech-4.1-2b";
constexpr std::string_view kVariantPlus = "granite-speech-4.1-2b-plus";
// Takes the place of the plus variant's default instruction once at least one keyword is kept. It
// differs from that default only in its capital letter.
constexpr const char * kPlusKeywordInstruction = " Can you transcribe the speech into a written format?";
constexpr const char * kSpeakerInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
    "before speaker turns.";
constexpr const char * kTimestampInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
    "centiseconds, e.g. hello [T:45] world [T:82]";
// Shared by role_format and validate_run, so both report the conflict in the same words.
constexpr const char * kPrefixRefusal =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

struct TargetRow {
    const char * code;
    const char * name;
};

// The codes must be written in lower case, because translation_target_name lowers only the
// caller's text. The name goes into the instruction as it stands. Regional forms match only if
// listed: "zh-cn" is found, "en-us" is not.
constexpr TargetRow kTargets[] = {
    {"de", "German"},         {"deu", "German"},
    {"ger", "German"},        {"german", "German"},
    {"fr", "French"},         {"fra", "French"},
    {"fre", "French"},        {"french", "French"},
    {"es", "Spanish"},        {"spa", "Spanish"},
    {"spanish", "Spanish"},   {"pt", "Portuguese"},
    {"por", "Portuguese"},    {"portuguese", "Portuguese"},
    {"ja", "Japanese"},       {"jpn", "Japanese"},
    {"japanese", "Japanese"}, {"it", "Italian"},
    {"ita", "Italian"},       {"italian", "Italian"},
    {"zh", "Mandarin"},       {"zh-cn", "Mandarin"},
    {"cmn", "Mandarin"},      {"mandarin", "Mandarin"},
    {"chinese", "Mandarin"},  {"en", "English"},
    {"eng", "English"},       {"english", "English"},
};

bool has_text(const char * s) { return s && *s; }

// Logs and yields the error status in one expression, so that a caller can write return
// refuse(...).
sornak_status refuse(const char * format, auto... args) {
    // A message without arguments is printed as it stands, never read as a format.
    if constexpr (sizeof...(args) == 0)
        log_message(kLogError, "%s", format);
    else
        log_message(kLogError, format, args...);
    return SORNAK_STATUS_INVALID_ARGUMENT;
}

// The instruction of the run's task; *plain tells whether it is plain transcription.
sornak_status choose_instruction(const GraniteModel & m, const sornak_run_params * p, std::string * instruction,
                                 bool * plain) {
    *instruction = default_instruction(m.hparams.variant);
    *plain = true;
    // Without run parameters the default transcription instruction stands.
    if (!p) return SORNAK_STATUS_OK;
    const bool speakers = speaker_attribution_on(m, p);
    // The order of the branches sets the priority, as a run gets a single instruction. Translation
    // is tested first, so a speaker request beside it has no effect here; validate_run refuses
    // that pair.
    if (p->task == SORNAK_TASK_TRANSLATE) {
        if (!has_text(p->target_language)) return refuse("granite: translate task requires --target-language");
        const char * name = translation_target_name(p->target_language);
        // A language that is not in the table stops the run, so no unknown name gets into the
        // instruction.
        if (!name) return refuse("granite: target_language '%s' is not advertised", p->target_language);
        *instruction = std::string("translate the speech to ") + name + ".";
        *plain = false;
    } else if (word_timestamps_on(m, p)) {
        // Each of the two tasks has its own instruction and they cannot be combined. validate_run
        // answers the same pair with UNSUPPORTED_TIMESTAMPS.
        if (speakers)
            return refuse(
                "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        *instruction = kTimestampInstruction;
        *plain = false;
    } else if (speakers) {
        *instruction = kSpeakerInstruction;
        *plain = false;
    }
    return SORNAK_STATUS_OK;
}

// Keywords appended to the instruction where the task takes them.
sornak_status add_keywords(const GraniteModel & m, const sornak_run_params * p, bool plain, int32_t budget,
                           std::string * instruction, int32_t * vocab_tokens) {
    // Reads p without a test, so build_prompt calls this only for non-null parameters.
    std::vector<std::string> terms = collect_vocabulary_terms(p);
    if (terms.empty()) return SORNAK_STATUS_OK;
    const bool translate = p->task == SORNAK_TASK_TRANSLATE;
    // In translation only one variant takes keywords. Elsewhere they are dropped with a warning
    // and the run goes on, with the token count still 0.
    if (translate && m.hparams.variant != kVariant2b) {
        log_message(kLogWarning,
                    "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                    terms.size());
        return SORNAK_STATUS_OK;
    }
    // Translation also clears plain, so it has to be excluded here, or the variant that supports
    // keywords there would lose them.
    if (!translate && !plain) {
        log_message(kLogWarning,
                    "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                    "attribution); ignoring %zu term(s)",
                    terms.size());
        return SORNAK_STATUS_OK;
    }
    PromptTokens kept;
    // A negative budget is raised to 0 before it is passed on.
    const sornak_status st = build_prompt_tokens(m.vocab, terms, VocabJoiner{" Keywords: ", ", ", ""}, "",
                                                 std::max(budget, 0), "granite", &kept);
    if (st != SORNAK_STATUS_OK) return st;
    *vocab_tokens = static_cast<int32_t>(kept.vocab_ids.size() + kept.context_ids.size());
    // If no term was kept, the instruction stays untouched, including the plus variant's default
    // wording.
    if (kept.kept_terms == 0) return SORNAK_STATUS_OK;
    // The replacement has to come before the append below; the other way round it would wipe out
    // the keywords.
    if (m.hparams.variant == kVariantPlus && !translate) *instruction = kPlusKeywordInstruction;
    *instruction += kept.vocab_text;
    return SORNAK_STATUS_OK;
}

// Appends the ids of `text` to *out.
sornak_status append_text(const Tokenizer & tok, const std::string & text, std::vector<int32_t> * out) {
    // Encodes into a separate vector, so a failure adds nothing to *out.
    std::vector<int32_t> ids;
    const sornak_status st = tok.encode(text, &ids);
    if (st == SORNAK_STATUS_OK) out->insert(out->end(), ids.begin(), ids.end());
    return st;
}

// Lays out a system turn, a user turn and the opening of the assistant turn. The prefix ends right
// after the user header and the suffix starts with the instruction, which puts the audio first in
// the user turn.
sornak_status role_format(const GraniteModel & m, const sornak_run_params * p, const std::string & instruction,
                          bool plain, std::vector<int32_t> * prefix, std::vector<int32_t> * suffix) {
    const SpecialPieces & s = m.pieces;
    const Tokenizer & tok = m.vocab;
    sornak_status st = SORNAK_STATUS_OK;
    // Remembers the first failure and skips later texts, while the marker ids are still pushed.
    // After an error the vectors are therefore incomplete, and build_prompt clears them.
    const auto text = [&](std::vector<int32_t> * out, const std::string & t) {
        if (st == SORNAK_STATUS_OK) st = append_text(tok, t, out);
    };
    // Markers are added by id, so they do not depend on how the tokenizer would split their text.
    prefix->push_back(s.start_of_role);
    text(prefix, "system");
    prefix->push_back(s.end_of_role);
    text(prefix, system_text(m.hparams.variant));
    prefix->push_back(s.end_of_text);
    text(prefix, "\n");
    prefix->push_back(s.start_of_role);
    text(prefix, "user");
    prefix->push_back(s.end_of_role);
    text(suffix, instruction);
    suffix->push_back(s.end_of_text);
    text(suffix, "\n");
    suffix->push_back(s.start_of_role);
    text(suffix, "assistant");
    suffix->push_back(s.end_of_role);
    // The transcript prefix comes after the assistant header, so the decoder continues from it as
    // if it had already written those words.
    if (st != SORNAK_STATUS_OK || !p || !has_text(p->transcript_prefix)) return st;
    // Another task's output would not begin with bare transcript text, so the prefix is limited to
    // plain transcription.
    if (!plain) return refuse("%s", kPrefixRefusal);
    std::vector<int32_t> ids;
    if ((st = encode_user_text(tok, p->transcript_prefix, &ids, "prefix")) != SORNAK_STATUS_OK) return st;
    suffix->insert(suffix->end(), ids.begin(), ids.end());
    return SORNAK_STATUS_OK;
}

// Used when the role markers cannot be. The audio falls between "USER: " and the instruction, and
// the suffix ends with the assistant label for the decoder to continue.
sornak_status plain_format(const GraniteModel & m, const std::string & instruction, std::vector<int32_t> * prefix,
                           std::vector<int32_t> * suffix) {
    sornak_status st = append_text(m.vocab, "USER: ", prefix);
    if (st != SORNAK_STATUS_OK) {
        log_message(kLogError, "granite: tokenize(prefix) failed");
        return st;
    }
    if ((st = append_text(m.vocab, instruction + "\n ASSISTANT:", suffix)) != SORNAK_STATUS_OK)
        log_message(kLogError, "granite: tokenize(suffix) failed");
    return st;
}

}  // namespace

// Compares the whole string without regard to case: "DE" becomes "de" and gives "German". The
// result points to a string literal, so it stays valid and must not be freed.
const char * translation_target_name(std::string_view code) {
    std::string lower(code);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes outside ASCII can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const TargetRow & r : kTargets)
        if (lower == r.code) return r.name;
    return nullptr;
}

const char * system_text(std::string_view variant) {
    if (variant == kVariantPlus)
        return "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by "
               "IBM. You are a helpful AI assistant";
    return "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
}

// The plus text starts with a space, which is part of what the tokenizer is given; trimming it
// would change the prompt.
const char * default_instruction(std::string_view variant) {
    if (variant == kVariant2b) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kVariantPlus) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// Asks for both the model's feature bit and the caller's request, so a request to a model without
// the feature counts as off.
bool speaker_attribution_on(const GraniteModel & m, const sornak_run_params * p) {
    return p && (m.features & SORNAK_FEATURE_DIARIZATION) != 0 && p->diarize == SORNAK_TOGGLE_ON;
}

// True for transcription only, which keeps the tag instruction and the larger token budget away
// from translation. A model whose file did not switch word timestamps on gives false.
bool word_timestamps_on(const GraniteModel & m, const sornak_run_params * p) {
    return p && m.caps.timestamps == SORNAK_TIMESTAMPS_WORD && p->task == SORNAK_TASK_TRANSCRIBE &&
           p->timestamps == SORNAK_TIMESTAMPS_WORD;
}

// Both vectors are emptied at the start and hold a whole prompt only on success. vocab_tokens may
// be null; it is set to 0 first and gets the count once the keywords are done, so an earlier
// failure leaves 0.
sornak_status build_prompt(const GraniteModel & m, const sornak_run_params * p, int32_t vocab_budget,
                           std::vector<int32_t> * prefix, std::vector<int32_t> * suffix, int32_t * vocab_tokens) {
    prefix->clear();
    suffix->clear();
    int32_t counted = 0;
    if (vocab_tokens) *vocab_tokens = 0;
    std::string instruction;
    bool plain = true;
    sornak_status st = choose_instruction(m, p, &instruction, &plain);
    if (st == SORNAK_STATUS_OK && p) st = add_keywords(m, p, plain, vocab_budget, &instruction, &counted);
    if (st != SORNAK_STATUS_OK) return st;
    if (vocab_tokens) *vocab_tokens = counted;
    // All three conditions are needed: a template may name the markers while the tokenizer lacks
    // them, and role_format would then push negative ids into the prompt.
    const bool roles = m.chat_template.find("<|start_of_role|>") != std::string::npos && m.pieces.start_of_role >= 0 &&
                       m.pieces.end_of_role >= 0;
    st = roles ? role_format(m, p, instruction, plain, prefix, suffix) : plain_format(m, instruction, prefix, suffix);
    // Drops what a failed format step had already added, so the caller does not see half a prompt.
    if (st != SORNAK_STATUS_OK) {
        prefix->clear();
        suffix->clear();
    }
    return st;
}

int32_t generation_budget(const GraniteModel & m, const sornak_run_params * p, int32_t n_audio) {
    if (n_audio <= 0) return 0;
    // The sornak:: qualifier is required, as the function being defined hides the outer one of the
    // same name.
    int64_t budget = sornak::generation_budget(m.budget.ms_per_encoder_frame, n_audio, 0, INT_MAX);
    // A tag after each word makes the output longer, so the allowance is tripled: 500 tokens
    // become 1500. The product is formed in 64 bits and then capped, so 1000000000 gives INT_MAX
    // instead of overflowing.
    if (word_timestamps_on(m, p)) budget = std::min<int64_t>(budget * 3, INT_MAX);
    return static_cast<int32_t>(budget);
}

// Returns OK when there is nothing it can judge: a null session, model or parameters, or a model
// of another type.
sornak_status validate_run(sornak_session * session, const sornak_run_params * p) {
    if (!session || !p || !session->model) return SORNAK_STATUS_OK;
    const auto * m = dynamic_cast<const GraniteModel *>(session->model);
    if (!m) return SORNAK_STATUS_OK;
    const bool speakers = speaker_attribution_on(*m, p);
    // Tests the requested timestamps directly instead of calling word_timestamps_on, so the pair
    // is refused even if the model offers no word timestamps.
    if (has_text(p->transcript_prefix) && (p->timestamps == SORNAK_TIMESTAMPS_WORD || speakers)) {
        log_message(kLogError, "%s", kPrefixRefusal);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    if (!speakers) return SORNAK_STATUS_OK;
    // Speaker attribution has an instruction for transcription only, so another task is refused
    // here.
    if (p->task != SORNAK_TASK_TRANSCRIBE) return SORNAK_STATUS_INVALID_ARGUMENT;
    // Speaker tags and timestamps would need two instructions in one run. The three explicit kinds
    // are refused with their own status, so a caller can tell this from a bad argument.
    if (p->timestamps == SORNAK_TIMESTAMPS_SEGMENT || p->timestamps == SORNAK_TIMESTAMPS_WORD ||
        p->timestamps == SORNAK_TIMESTAMPS_TOKEN)
        return SORNAK_STATUS_UNSUPPORTED_TIMESTAMPS;
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite
