// The pieces the granite_speech runs share: the encoder and projector of one utterance, the
// decode plan of its prompt, the decoder's run settings, and the text a decode gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/graphs.h"
#include "arch/granite/model.h"
#include "speech_llm/speech_llm.h"

namespace sornak::granite {

// Positions kept free of audio for the prompt and the output.
constexpr int32_t kPromptReserve = 320;

// Replaces the session's per-run graph context by a no-allocation one of `mib` MiB; 7 when it
// cannot be made.
sornak_status reset_compute_context(GraniteSession & session, size_t mib);

// The run's decoder context: the session's n_ctx when it lies in 1 … max_position_embeddings.
int32_t run_context(const GraniteModel & model, const GraniteSession & session);

struct EncodeTimes {
    int64_t encoder_us = 0;  // the encoder's compute
    int64_t projector_us = 0;
};

// T stacked frames (input_dim values each) through the encoder and the projector, their rows into
// the session's audio embeddings. Messages start with `label` ("granite run"); 4 when a graph
// cannot be built, 7 for contexts and allocations, 8 for the scheduler and the computes.
sornak_status encode_utterance(GraniteSession & s, const GraniteModel & m, const float * features, int32_t t,
                               const char * label, EncodeTimes * times);

// The prompt around n_audio placeholders (id 0).
speech_llm::AudioPrompt audio_prompt(const std::vector<int32_t> & prefix, int32_t n_audio,
                                     const std::vector<int32_t> & suffix);

// Output budget and cache rows of a single run's prompt of `length` tokens in a context of
// `limit`: at least 256 new tokens, at most what the context leaves; rows a multiple of 256.
speech_llm::DecodePlan single_plan(const GraniteModel & m, const sornak_run_params * params, int32_t n_audio,
                                   int32_t length, int32_t limit);

speech_llm::LmRunSetup lm_run_setup(const GraniteModel & m, const GraniteSession & s);

// The result of decoded text (its end token already dropped): with a transcript prefix the text
// loses its leading spaces and the raw text is the prefix followed by the decoded text.
void store_decoded(const GraniteModel & m, const sornak_run_params * params, const std::string & decoded,
                   int64_t audio_ms, sornak_session * r);
void store_decoded(const GraniteModel & m, const sornak_run_params * params, const std::string & decoded,
                   int64_t audio_ms, UtteranceResult * r);

// Audio length of n samples at the front end's rate, milliseconds.
int64_t utterance_ms(const GraniteModel & m, int n_samples);

}  // namespace sornak::granite
