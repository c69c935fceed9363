// The voxtral prompts: the control tokens around one placeholder per audio embedding, then either
// the transcription request (an optional "lang:<code>" and "[TRANSCRIBE]") or an instruction (the
// caller's, or the translation request made from the target language).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "speech_llm/audio_prompt.h"
#include "sornak.h"

namespace sornak::voxtral {

// The instruction a run's parameters ask for: the prompt of an instruct task, "Translate this to
// <name>." for a translation (the name of the target language, the code itself when the table has
// none, "English" without a target). False, with *out emptied, for a plain transcription (also an
// instruct task without a prompt, or no parameters).
bool build_instruction(const sornak_run_params * params, std::string * out);

// The English name of a target language code ("de" → "German"); null when the table has none.
const char * target_language_name(const std::string & code);

// What a prompt holds besides its control tokens and placeholders: the encoded instruction, or the
// encoded "lang:<code>" of a transcription (empty without a language).
struct PromptText {
    bool instruction = false;
    std::vector<int32_t> ids;
};

// Encodes the instruction (through the user-text encoder, which refuses control tokens, under the
// label "prompt") when there is one, else "lang:" + the language when one is given. A failure
// logs "voxtral: failed to encode instruction text" or "voxtral: failed to encode "lang:<code>""
// and returns the encoder's status.
sornak_status encode_prompt_text(const Tokenizer & tok, const std::string * instruction, const char * language,
                                 PromptText * out);

// The length of the prompt assemble_prompt makes, in 64 bits (the audio may be any length).
int64_t prompt_length(const PromptText & text, int64_t n_audio);

// bos, "[INST]", "[BEGIN_AUDIO]", n_audio placeholders, then "[/INST]", the language ids and
// "[TRANSCRIBE]" (transcription) or the instruction ids and "[/INST]". The audio starts at 3.
speech_llm::AudioPrompt assemble_prompt(const VoxtralModel & m, const PromptText & text, int32_t n_audio);

// The two prompt kinds, encoded and assembled.
sornak_status build_transcription_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                         speech_llm::AudioPrompt * out);
sornak_status build_instruction_prompt(const VoxtralModel & m, const std::string & instruction, int32_t n_audio,
                                       speech_llm::AudioPrompt * out);

}  // namespace sornak::voxtral
