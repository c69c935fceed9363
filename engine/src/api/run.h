// The steps of sornak_run: the generic checks every run passes before an architecture sees it,
// and the dispatch. They work on the run's private copy of the caller's parameters.
#pragma once

#include "sornak.h"

namespace sornak {

// Every check of a run, then (past them all) clears the result and calls the architecture's run
// hook. *dispatched is set once the checks passed, so the caller knows to finish the run.
sornak_status run_impl(sornak_session * session, const float * samples, int n_samples, const sornak_run_params * params,
                       bool * dispatched);

// Ranges, the timestamp granularity, the language and translation target, then the prompting
// inputs. Not logged, except the prompting reasons.
sornak_status validate_run_params(const sornak_session * session, const sornak_run_params & copy);

// The vocabulary array, the instruct task and the transcript prefix against the model's features;
// each refusal is logged.
sornak_status validate_prompting(const sornak_model * model, const sornak_run_params & copy);

// One warning for each pnc, itn or diarize request the model cannot honour; nothing changes.
void warn_uncontrollable_features(const sornak_model * model, const sornak_run_params & copy);

// Drops (with a warning) the vocabulary and prompt a model has no use for, nulls empty texts, and
// refuses control tokens in what remains when the model has a tokenizer.
sornak_status normalize_prompting(const sornak_model * model, sornak_run_params * copy);

}  // namespace sornak
