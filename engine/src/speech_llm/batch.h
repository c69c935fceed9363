// The batched run of a speech-LLM: one entry per utterance that carries its own real status until
// it takes part, the features of all utterances computed in parallel, and the decoder half done
// for all valid utterances together (one batched prefill into a batched cache, then the core's
// batched greedy loop). The architecture encodes, builds each prompt and assembles the results.
#pragma once

#include <ggml-backend.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/fbank.h"
#include "audio/mel.h"
#include "decode/lm_decode.h"
#include "graph/causal_lm_decoder.h"
#include "model/session.h"
#include "speech_llm/audio_prompt.h"
#include "speech_llm/decode_plan.h"
#include "speech_llm/lm_run_setup.h"

namespace sornak::speech_llm {

struct BatchUtterance {
    bool valid = false;
    sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;  // reported while it is not valid
    std::vector<float> features;                            // the front end's layout
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    std::vector<float> audio;  // encoder rows of H values, one per audio position of the prompt
    AudioPrompt prompt;
    std::vector<int32_t> tokens;  // the decode's, the first included
    uint8_t outcome = 0;          // DecodeOutcome
};

// A batch hands back exactly its own results: the session's earlier batch results go, and the
// truncated flag will say whether an utterance of this batch ended with 18 or 19.
void begin_batch(sornak_session & s);

// The features of every utterance with samples, in parallel on the session's threads (min(8,
// hardware threads) when it sets none), each through a one-thread front end into its own entry,
// which becomes valid. An utterance whose features fail keeps the front end's status (7 for an
// allocation failure, 8 for another exception), logged as "<label>: utterance <i>: ...". Returns
// the time taken, microseconds.
int64_t compute_batch_features(const sornak_session & s, const MelFrontend & frontend, const float * const * pcm,
                               const int * n_samples, std::vector<BatchUtterance> & u, const char * label);
// The same with a filter-bank front end: rows of n_mels × lfr_m values (n_mels holds that width);
// an utterance too short for one row stays out with status 1.
int64_t compute_batch_features(const sornak_session & s, const FbankFrontend & frontend, const float * const * pcm,
                               const int * n_samples, std::vector<BatchUtterance> & u, const char * label);

// One empty result per utterance, holding its status.
void append_status_results(sornak_session & s, const std::vector<BatchUtterance> & u);

struct BatchEncodeTimes {
    int64_t mel_us = 0;      // the features of all utterances
    int64_t encoder_us = 0;  // the encoder (and projector) passes of all utterances
};

struct BatchDecodeSetup {
    LmRunSetup lm;
    int prefill_site = 0;  // sites of the allocation reports
    int step_site = 0;
    const char * batch_label = "";    // "<arch> run_batch": the cache message
    const char * prefill_label = "";  // "<arch> prefill(batched)"
    const char * step_label = "";     // "<arch> step(batched)"
    size_t prefill_context_bytes = size_t{32} << 20;
    size_t step_context_bytes = size_t{16} << 20;
};

struct BatchDecodeTimes {
    int64_t prefill_us = 0;  // cache set-up and the batched prefill
    DecodeStats loop;
};

// For the valid utterances: the batched cache (one sequence per utterance, valid or not, of the
// plan's rows; kept when it has that shape, cleared), the prompts prefilled together with their
// audio rows in place of their placeholders, each first token the arg-max after its prompt, then
// the batched steps. Fills each valid entry's tokens and outcome. Returns 0, or the failure
// (4, 7, 8, 13), logged; nothing is decoded when no entry is valid.
sornak_status decode_batch(sornak_session & s, KvCache & cache, std::vector<BatchUtterance> & u,
                           const DecodePlan & plan, const BatchDecodeSetup & setup, BatchDecodeTimes * times = nullptr);

// Fills a decoded entry's result from its tokens (the end token still last when it ended there).
using BatchResultFill = std::function<void(size_t index, const BatchUtterance & entry, UtteranceResult & result)>;

// The results of a decoded batch, in input order: a valid entry's filled by `fill`, then given the
// status of its outcome (18 and 19 also set the session's truncated flag) and an even share of
// the batch's times; any other entry only its own status.
void append_batch_results(sornak_session & s, const std::vector<BatchUtterance> & u, const BatchEncodeTimes & encode,
                          const BatchDecodeTimes & decode, const BatchResultFill & fill);

}  // namespace sornak::speech_llm
