// The decisions of a whisper run around its decoder passes: the temperature ladder, the limit on
// a window's first timestamp, the caller's extension prompt, the decoder prompt of each window
// (conditioned on earlier windows or not) and the verdict on one temperature attempt.
#pragma once

#include <cstdint>
#include <vector>

#include "sornak.h"

namespace sornak::whisper {

class WhisperModel;

// Tokens one temperature attempt may record before it ends on its budget.
inline constexpr int kAttemptTokenBudget = 256;

// The first temperature, then steps of the increment while the running sum stays within 1.
std::vector<float> temperature_ladder(const sornak_whisper_run_ext & options);

// The last timestamp index a window may start with; -1 for no limit.
int32_t max_initial_index(float seconds);

// Tokens the decoder prompt before the start of transcript may take.
int32_t prompt_budget(const sornak_whisper_run_ext & options, int32_t n_text_ctx);

// The language token of a code of the model's table; -1 when the code is not there or has none.
int32_t language_token(const WhisperModel & model, const char * code);

// The extension's prompt as decoder ids: its tokens as given, else its encoded initial prompt;
// none without either. INVALID_ARGUMENT (logged) for the start-of-previous token leading the
// tokens, an id outside the vocabulary, or a special token in the text; GGUF_LOAD_ERROR when
// the text cannot be encoded.
sornak_status extension_prompt(const WhisperModel & model, const sornak_whisper_run_ext & options, int32_t sop,
                               std::vector<int32_t> * out);

// The prompt within `budget` tokens (none for a negative one): the glossary of the run
// parameters' vocabulary and context prompt when they carry either, else the latest ids of the
// extension prompt. GGUF_LOAD_ERROR (logged) for a glossary on a model without a start-of-previous
// token; otherwise the glossary's failures.
sornak_status decoder_prompt(const WhisperModel & model, const sornak_run_params & params,
                             const std::vector<int32_t> & ext_prompt, int32_t sop, int32_t budget,
                             std::vector<int32_t> * out);

// What a window's decoder prompt is built from.
struct WindowPromptInputs {
    bool conditioned = false;  // the conditioning flag of this window
    bool first_window = false;
    bool all_segments = false;  // prompt_condition ALL_SEGMENTS
    int32_t sop = -1;
    int32_t budget = 0;
    const std::vector<int32_t> * prompt = nullptr;                // P of this window
    const std::vector<std::vector<int32_t>> * history = nullptr;  // token ranges of earlier windows
    int32_t ts_begin = 0;
    int32_t n_vocab = 0;
};

// The ids in front of the start of transcript: sop, the prompt and/or the latest history.
std::vector<int32_t> window_prompt(const WindowPromptInputs & in);

struct AttemptVerdict {
    bool accepted = false;  // kept: no further temperature
    bool silent = false;    // kept, and its tokens dropped
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
};

// Judges one attempt: silent when improbable and the no-speech probability is high; accepted
// when probable enough and not repetitive.
AttemptVerdict judge_attempt(const std::vector<int32_t> & tokens, bool ended_on_eot, int32_t eot, double logprob_sum,
                             int32_t n_sampled, float no_speech_prob, const sornak_whisper_run_ext & options,
                             int32_t n_vocab);

}  // namespace sornak::whisper
