// The whisper batched-run hook: several utterances in one call, one result each, in input order,
// in the session's batch results.
#pragma once

#include "sornak.h"

namespace sornak::whisper {

// Whether a batch (its extension already checked) must run utterance by utterance through the single run: a lone
// utterance, a CPU or unknown back end, the decoder without flash attention, tensor dumping, word timestamps, a prompt
// for every window without conditioning on earlier text, or a transcript prefix (the shared decoder starts every
// utterance on the same sequence and would drop it).
bool batch_runs_serially(const sornak_session & session, int n_utterances, const sornak_run_params * params);

// Each utterance through the single run; a null or empty one gets status 1. Returns 0, or 13
// when aborted (the results made so far stay).
sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params);

// Descriptor hook. 1 for a null session or arrays, no utterance, or a model without back ends or
// front end; the extension check's status; otherwise the single run for each utterance
// (run_batch_serial) or the shared decoder (decode_batch).
sornak_status whisper_run_batch(sornak_session * session, const float * const * pcm, const int * n_samples,
                                int n_utterances, const sornak_run_params * params);

}  // namespace sornak::whisper
