// What the single-utterance and batched runs of funasr_nano share: the encoder and adaptor passes
// over one utterance's features, the run's context, and the decoder settings handed to the
// family's drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/funasr_nano/graphs.h"
#include "arch/funasr_nano/model.h"
#include "speech_llm/speech_llm.h"

namespace sornak::funasr_nano {

struct EncodeTimes {
    int64_t encoder_us = 0;  // computes only
    int64_t adaptor_us = 0;
};

// The encoder over `n_frames` rows of `features` (d_input values each) with the position table,
// then the adaptor: the session's positions, encoder output and audio embeddings (n_frames ×
// llm_dim) are filled. Messages start with `label`. Creates the session's scheduler when it has
// none. Returns 0 or the failure (4, 7, 8).
sornak_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m, const std::vector<float> & features,
                           int32_t n_frames, const char * label, EncodeTimes * times);

// The run's decoder context: the session's n_ctx when within the model's positions.
int32_t run_context(const FunAsrNanoModel & m, const FunAsrNanoSession & s);

// Frees the session's graph context and makes a new one of `mib` MiB; 7 when it cannot.
sornak_status reset_compute_context(FunAsrNanoSession & s, size_t mib);

// The family drivers' settings for this model and session.
speech_llm::LmRunSetup lm_run_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s);
speech_llm::PromptDecodeSetup prompt_decode_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s);
speech_llm::BatchDecodeSetup batch_decode_setup(const FunAsrNanoModel & m, const FunAsrNanoSession & s);

}  // namespace sornak::funasr_nano
