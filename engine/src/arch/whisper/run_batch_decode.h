// The shared decoder of a whisper batch: every utterance's features in parallel, its encoder and
// (when open) its language on its own, then one batched step graph that decodes all of them in
// lock-step at each temperature of the ladder, with the single run's token rules, sampling and
// acceptance tests. Utterances the shared decoder cannot finish as the single run would (too long,
// failed features or encoder, no language, a segment cut off by the window end) are run by the
// single run afterwards.
#pragma once

#include "arch/whisper/run_batch_plan.h"
#include "sornak.h"

namespace sornak::whisper {

class WhisperModel;
class WhisperSession;

// Appends one result per utterance, in input order, to the session's batch results and returns
// 0; an utterance without samples gets status 1. ABORTED when the abort callback fires, and the
// status of a pass that fails for the whole batch (GGUF_LOAD_ERROR, OUT_OF_MEMORY, BACKEND_ERROR):
// nothing is appended then.
sornak_status decode_batch(WhisperSession & session, const WhisperModel & model, const float * const * pcm,
                           const int * n_samples, int n_utterances, const sornak_run_params * params,
                           const BatchPlan & plan);

}  // namespace sornak::whisper
