// The whisper recognition run hook.
#pragma once

#include "sornak.h"

namespace sornak::whisper {

// Recognises one utterance of 16 kHz mono samples of any length into the session's result.
// OUTPUT_TRUNCATED with the transcript kept when a window's decode ended on its token budget.
sornak_status run(sornak_session * session, const float * samples, int count, const sornak_run_params * params);

}  // namespace sornak::whisper
