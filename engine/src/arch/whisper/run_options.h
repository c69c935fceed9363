// The whisper run options: the caller's "WHRN" extension record (or its defaults), the checks made
// before a run, and the caller's prompting texts (glossary, context, transcript prefix) turned into
// decoder tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "sornak.h"

namespace sornak::whisper {

class WhisperModel;

// End of text when the tokenizer names none.
inline constexpr int32_t kDefaultEndOfText = 50257;

// The tokenizer's end id, or the family's usual one; every id at or above it is special.
int32_t end_of_text(const WhisperModel & model);

// The start-of-previous-text token: the model's key, else the "<|startofprev|>" piece; -1 for none.
int32_t start_of_prev(const WhisperModel & model);

// The options a run uses: the caller's record when the parameters carry one (checked by
// validate_run), else the defaults of sornak_whisper_run_ext_init.
sornak_whisper_run_ext run_options(const sornak_run_params * params);

// Descriptor hook: only the run options record, only for runs.
bool ext_supported(const sornak_model * model, int kind, uint32_t tag);

// Descriptor hook: the extension header, the transcript prefix against the timestamps and the
// decoder context, and generic prompting against the extension's own. Changes nothing.
sornak_status validate_run(sornak_session * session, const sornak_run_params * params);

// The transcript prefix as decoder tokens, led by one space; none for null or blank text.
// INVALID_ARGUMENT (logged) for a control token or an id at or above the end of text.
sornak_status encode_prefix(const WhisperModel & model, const char * prefix, std::vector<int32_t> * out);

// " Glossary: " and the run's vocabulary terms joined by ", ", then the run's context prompt, fitted
// into `budget` tokens. INVALID_ARGUMENT (logged) for an id at or above `eot`; otherwise the
// failures of build_prompt_tokens.
sornak_status build_glossary_prompt(const WhisperModel & model, const sornak_run_params * params, int32_t budget,
                                    int32_t eot, std::vector<int32_t> * out);

}  // namespace sornak::whisper
