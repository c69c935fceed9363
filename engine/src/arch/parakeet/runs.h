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

}  // namespace sornak::parakeet
