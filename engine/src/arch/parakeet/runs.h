// The run paths the parakeet run hook dispatches to: one utterance in one pass, a long recording
// cut at pauses by the VAD head, and a speaker-attributed run through the embedded diarizer.
#pragma once

#include "arch/parakeet/model.h"
#include "sornak.h"

namespace sornak::parakeet {

struct SpeakerSupervision;

sornak_status run_utterance(ParakeetSession & session, const ParakeetModel & model, const float * pcm, int n_samples,
                            const sornak_run_params * params, const SpeakerSupervision * supervision);
sornak_status run_longform(ParakeetSession & session, const ParakeetModel & model, const float * pcm, int n_samples,
                           const sornak_run_params * params);
sornak_status run_multitalker(ParakeetSession & session, const ParakeetModel & model, const float * pcm, int n_samples,
                              const sornak_run_params * params);

// Whether an utterance of this length goes through the long-form run (a model with a VAD head and
// audio longer than one segment of its segmenter).
bool needs_longform(const ParakeetModel & model, int n_samples);

// The descriptor's batched-run hook: one batch result per utterance, in input order. Utterances
// that all fit one encoder pass share one batched encoder pass; otherwise each goes through its
// single-utterance path.
sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params);

}  // namespace sornak::parakeet
