// How far a speech-LLM decode may run: the run's context, the output budget of twelve tokens per
// second of audio, the cache rows that hold prompt and output, and the refusal of audio that
// leaves the output no room.
#pragma once

#include <cstdint>

#include "sornak.h"

namespace sornak::speech_llm {

// The fewest output positions a prompt must leave.
constexpr int32_t kMinOutputTokens = 256;

struct DecodePlan {
    int32_t budget = 0;      // most output tokens, the prefill's included
    int32_t cache_rows = 0;  // 1024 doubled until prompt and budget fit, at most the context
};

// A prompt of `length` tokens carrying `n_audio` audio tokens of `ms_per_audio_token` each (the
// model's ContextBudget; not positive: one output token per audio token), in a context of
// `limit` positions.
DecodePlan plan_decode(double ms_per_audio_token, int32_t n_audio, int32_t length, int32_t limit,
                       int32_t min_output = kMinOutputTokens);

// Logs "<label>: input too long — <n_audio> audio + <n_text> prompt tokens leave no room for
// output within the <limit>-token context (need <need>). Shorten the audio (see
// sornak_capabilities.max_audio_ms) or split it into segments." and returns INPUT_TOO_LONG.
sornak_status input_too_long(const char * label, int32_t n_audio, int32_t n_text, int32_t limit, int32_t need);

}  // namespace sornak::speech_llm
