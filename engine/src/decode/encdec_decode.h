// The greedy loop shared by the encoder-decoder architectures' batched runs: every utterance
// advances one decoder position per step, the shared prompt first, then its own previous token,
// until all have ended, the budget or the cache runs out, or the repetition guard stops them. The
// architecture supplies only a job that builds the step graph for a given attended window.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "model/session.h"
#include "sornak.h"

namespace sornak {

// Filled by the step job for B utterances attending to n_kv cache rows.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;       // I32 [B], input
    ggml_tensor * positions = nullptr;    // I32 [B], input (all equal)
    ggml_tensor * write_index = nullptr;  // I64 [B], input: the cache row written (the position)
    ggml_tensor * mask = nullptr;         // F16 [n_kv, B], input: row b for utterance b
    ggml_tensor * next_token = nullptr;   // I32 [B], output: each utterance's arg-max
    ggml_cgraph * graph = nullptr;        // allocated on the session's scheduler
};

// Builds (or rebuilds) the step graph for a window of n_kv rows and allocates it; 7 when the graph
// or its context cannot be allocated, another non-zero status for other failures.
using EncDecStepJob = std::function<sornak_status(int n_kv, EncDecStepIO & io)>;

// Per-utterance outcome codes of the batched decoders.
enum DecodeOutcome : uint8_t {
    kDecodeFinished = 0,   // ended with end-of-text, or not active
    kDecodeTruncated = 1,  // ran into the budget or the cache without end-of-text
    kDecodeRepeating = 2,  // stopped by the repetition guard
};

// The status a batch entry reports for its outcome: 0, 18 (truncated) or 19 (repetition).
sornak_status decode_outcome_status(uint8_t outcome);

// Feeds prompt[0 … n_prompt − 1] to every utterance, then generates at most `budget` tokens each
// (one from the last prompt step), appending them to outputs[b] (end-of-text is not appended).
// The window starts at w0 rows and doubles as positions reach it, up to `cap`, which also ends
// the decode. Inactive utterances are carried along, fed end-of-text, and never decoded. Returns
// 0, 13 (abort), 7 (step graph allocation), 8 (compute) or the job's status; outcomes and the
// step count are written only on success. An empty prompt, or one longer than the cache, is
// refused with 1 before the job is called.
sornak_status encdec_decode_batched(SessionCore & session, ggml_backend_sched_t sched, const EncDecStepJob & job,
                                    const std::vector<int32_t> & prompt, int n_prompt, int w0, int budget, int cap,
                                    int32_t eot, int n_batch, const std::vector<uint8_t> & active,
                                    std::vector<std::vector<int32_t>> & outputs, int * steps = nullptr,
                                    std::vector<uint8_t> * outcomes = nullptr);

}  // namespace sornak
