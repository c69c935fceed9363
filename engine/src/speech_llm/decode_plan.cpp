/*
 * Plans a decode's output budget and cache size, and reports a refusal whose condition the caller
 * tests.
 */
#include "speech_llm/decode_plan.h"

#include "core/log.h"
#include "decode/generation_budget.h"

namespace sornak::speech_llm {

DecodePlan plan_decode(double ms_per_audio_token, int32_t n_audio, int32_t length, int32_t limit, int32_t min_output) {
    DecodePlan plan;
    // With a limit of 4096 and a 3000-token prompt, 1096 positions are left for output.
    plan.budget = generation_budget(ms_per_audio_token, n_audio, min_output, limit - length);
    // Widened before the addition, so prompt plus budget cannot wrap around in 32 bits.
    plan.cache_rows = decode_window(int64_t{length} + plan.budget, limit);
    return plan;
}

sornak_status input_too_long(const char * label, int32_t n_audio, int32_t n_text, int32_t limit, int32_t need) {
    log_message(kLogError,
                "%s: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
                "context (need %d). Shorten the audio (see sornak_capabilities.max_audio_ms) or split it into "
                "segments.",
                label, n_audio, n_text, limit, need);
    return SORNAK_STATUS_INPUT_TOO_LONG;
}

}  // namespace sornak::speech_llm
