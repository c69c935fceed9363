// The loops of the batched-run hooks: they own the per-utterance bookkeeping (the abort check, the
// clearing of the session's result, each utterance's status and times) and leave one
// UtteranceResult per utterance, in input order, in the session's batch results. The
// architecture supplies only the per-utterance work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "model/session.h"
#include "sornak.h"

namespace sornak {

// One utterance through the architecture's single-utterance run.
using BatchRunJob = std::function<sornak_status(const float * samples, int n_samples)>;
// One utterance's decode from its slice of the batched encoder output.
using BatchDecodeJob = std::function<sornak_status(int index, const float * slice)>;

// Runs the job once per utterance. A null or empty utterance is recorded as status 1 without
// calling the job. A failure stays in its utterance's entry (with the partial result when the
// session has one) and the loop goes on; only an abort stops it: the callback firing before an
// utterance (which then gets no entry) or a job returning 13. Afterwards the session's truncated
// flag says whether any utterance returned 18 or 19. Returns 0 or 13; exceptions from the job
// propagate with the entries made so far kept.
sornak_status batch_serial_loop(sornak_session * session, const float * const * samples, const int * n_samples,
                                int n_utterances, const BatchRunJob & job);

// The loop above with the architecture's own run hook as the job, given the batch's parameters.
using RunHook = sornak_status (*)(sornak_session * session, const float * samples, int n_samples,
                                  const sornak_run_params * params);
sornak_status batch_serial_run(sornak_session * session, const float * const * samples, const int * n_samples,
                               int n_utterances, const sornak_run_params * params, RunHook run);

// Calls the job for every utterance with output + index × stride and records the session's result
// with the job's status, whatever it is; the batch's front-end and encoder times are shared out
// evenly (integer division), the decoder time is the one the job left. Returns 0, or 13 when the
// abort callback fires before an utterance (which then gets no entry).
sornak_status batch_encoded_loop(sornak_session * session, int n_utterances, const float * output, size_t stride,
                                 int64_t encode_us, int64_t frontend_us, const BatchDecodeJob & job);

// A copy of the session's current result and last-run times, with the given status.
UtteranceResult capture_batch_result(const sornak_session & session, sornak_status status);

}  // namespace sornak
