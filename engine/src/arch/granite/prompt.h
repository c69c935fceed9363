// What a granite_speech run asks the model for: the run-parameter check, the chat prompt around
// the audio (role or plain format; the instruction chosen by task, speaker attribution, word
// timestamps and variant; vocabulary keywords), the translation targets it names, and the output
// budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arch/granite/model.h"
#include "sornak.h"

namespace sornak::granite {

// The language name a translation instruction uses for a target code (any case), or null.
const char * translation_target_name(std::string_view code);

// The system turn's text and the default instruction of a variant (stt.variant, empty when absent).
const char * system_text(std::string_view variant);
const char * default_instruction(std::string_view variant);

// The model attributes speakers and the run asks it to (diarize ON).
bool speaker_attribution_on(const GraniteModel & model, const sornak_run_params * params);

// The model writes word timestamps, the task is transcription and the run asks for words.
bool word_timestamps_on(const GraniteModel & model, const sornak_run_params * params);

// The prompt's ids before and after the audio positions; *vocab_tokens (when given) the tokens the
// kept vocabulary takes. Vocabulary is fitted into `vocab_budget` tokens (negative: none).
// INVALID_ARGUMENT (logged) for a refused request; a tokenizer failure's status.
sornak_status build_prompt(const GraniteModel & model, const sornak_run_params * params, int32_t vocab_budget,
                           std::vector<int32_t> * prefix, std::vector<int32_t> * suffix,
                           int32_t * vocab_tokens = nullptr);

// New tokens the decode of `n_audio` audio embeddings may make: 12 per second of audio (n_audio
// when the model's milliseconds per embedding are unknown), three times that with word timestamps;
// 0 without audio.
int32_t generation_budget(const GraniteModel & model, const sornak_run_params * params, int32_t n_audio);

}  // namespace sornak::granite
