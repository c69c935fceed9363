/*
 * Turns a run's parameters into the token sequence the decoder reads, in separate stages.
 * build_instruction decides between an instruction and a transcription, encode_prompt_text encodes
 * the variable text into a PromptText, and the flag set there steers both prompt_length and
 * assemble_prompt. The length can thus be checked against the context before a single placeholder
 * is laid out, which holds only while those two functions count the same tokens. The two build
 * functions do encoding and assembly in one go and leave *out untouched when encoding fails.
 */
#include "arch/voxtral/prompt.h"

#include <string_view>

#include "core/log.h"
#include "text/prompting.h"

namespace sornak::voxtral {
namespace {

struct LanguageName {
    const char * code;
    const char * name;
};

constexpr LanguageName kTargetNames[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                                         {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

bool given(const char * text) { return text && text[0]; }

}  // namespace

const char * target_language_name(const std::string & code) {
    for (const LanguageName & l : kTargetNames)
        if (code == l.code) return l.name;
    return nullptr;
}

bool build_instruction(const sornak_run_params * params, std::string * out) {
    out->clear();
    if (!params) return false;
    if (params->task == SORNAK_TASK_INSTRUCT) {
        // Only a null prompt falls back to a transcription. An empty string still returns true and
        // leads to an instruction prompt with no text of its own.
        if (!params->prompt) return false;
        *out = params->prompt;
        return true;
    }
    if (params->task != SORNAK_TASK_TRANSLATE) return false;
    std::string name = "English";
    if (given(params->target_language)) {
        const char * known = target_language_name(params->target_language);
        name = known ? known : params->target_language;
    }
    *out = "Translate this to " + name + ".";
    return true;
}

sornak_status encode_prompt_text(const Tokenizer & tok, const std::string * instruction, const char * language,
                                 PromptText * out) {
    *out = PromptText{};
    // An instruction takes precedence: the language is then not looked at, even when one is given.
    if (instruction) {
        out->instruction = true;
        const sornak_status st = encode_user_text(tok, *instruction, &out->ids, "prompt");
        if (st != SORNAK_STATUS_OK) log_message(kLogError, "voxtral: failed to encode instruction text");
        return st;
    }
    if (!given(language)) return SORNAK_STATUS_OK;
    const std::string text = std::string("lang:") + language;
    const sornak_status st = tok.encode(text, &out->ids);
    if (st != SORNAK_STATUS_OK) log_message(kLogError, "voxtral: failed to encode \"%s\"", text.c_str());
    return st;
}

// For 375 placeholders, a transcription with 3 language ids takes 4 + 1 + 375 + 3 = 383 tokens,
// and an instruction of 10 ids takes 4 + 0 + 375 + 10 = 389. Any token added to assemble_prompt
// must be added here as well.
int64_t prompt_length(const PromptText & text, int64_t n_audio) {
    // bos, "[INST]", "[BEGIN_AUDIO]" and "[/INST]", and "[TRANSCRIBE]" after a transcription's ids.
    return 4 + (text.instruction ? 0 : 1) + n_audio + static_cast<int64_t>(text.ids.size());
}

speech_llm::AudioPrompt assemble_prompt(const VoxtralModel & m, const PromptText & text, int32_t n_audio) {
    const ControlTokens & c = m.control;
    speech_llm::AudioPrompt p;
    p.add({c.bos, c.inst, c.begin_audio}).add_audio(m.hparams.audio_token_id, n_audio);
    if (text.instruction)
        p.add(text.ids).add(c.inst_end);
    else
        p.add(c.inst_end).add(text.ids).add(c.transcribe);
    return p;
}

sornak_status build_transcription_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                         speech_llm::AudioPrompt * out) {
    PromptText text;
    const sornak_status st = encode_prompt_text(m.vocab, nullptr, language, &text);
    if (st == SORNAK_STATUS_OK) *out = assemble_prompt(m, text, n_audio);
    return st;
}

sornak_status build_instruction_prompt(const VoxtralModel & m, const std::string & instruction, int32_t n_audio,
                                       speech_llm::AudioPrompt * out) {
    PromptText text;
    const sornak_status st = encode_prompt_text(m.vocab, &instruction, nullptr, &text);
    if (st == SORNAK_STATUS_OK) *out = assemble_prompt(m, text, n_audio);
    return st;
}

}  // namespace sornak::voxtral
