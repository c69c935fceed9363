// What the single-utterance and batched runs of moss share: the run's context and output budget,
// the per-run graph context and scheduler, the chunked encoder and adaptor, the decoder settings
// handed to the family's drivers, and the result of one utterance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "speech_llm/speech_llm.h"

namespace sornak::moss {

// The fewest output positions a prompt must leave.
constexpr int32_t kMinOutputTokens = 256;

// The run's decoder context: the session's n_ctx when within the model's positions.
int32_t run_context(const MossModel & m, const MossSession & s);

// Output tokens for `audio_tokens` audio embeddings: two per embedding, at least 128, plus 128,
// at most `room`, never negative.
int32_t output_budget(int32_t audio_tokens, int32_t room);

// Frees the session's graph context and makes a new one of `mib` MiB; 7 when it cannot.
sornak_status reset_compute_context(MossSession & s, size_t mib);
// The run's scheduler over the model's back ends; 8 when it cannot be made.
sornak_status ensure_scheduler(MossSession & s, const MossModel & m);

struct EncodeTimes {
    int64_t features_us = 0;  // the log-mel computations
    int64_t encoder_us = 0;   // the encoder and adaptor computations
};

// The samples in chunks of chunk_samples(hp), each padded with zeros to the full chunk: its
// features, its encoder pass, its frames that belong to real samples (whole audio embeddings);
// then the adaptor over all kept frames. *embeds gets t_enc × hidden_size values. Dumps the
// first chunk's taps when `dumps` and dumping is on. Times are added to *times.
sornak_status encode(MossSession & s, const MossModel & m, const float * pcm, int n_samples, bool dumps,
                     std::vector<float> * embeds, int32_t * t_enc, EncodeTimes * times);

// The family drivers' settings for this model and session.
speech_llm::LmRunSetup lm_run_setup(const MossModel & m, const MossSession & s);

// One utterance of a batch from its decoded tokens (one trailing end token dropped): the parsed
// transcript over its audio, has-result, status 0.
void fill_utterance_result(UtteranceResult * r, const MossModel & m, const sornak_run_params * params,
                           std::vector<int32_t> tokens, int n_samples);

}  // namespace sornak::moss
