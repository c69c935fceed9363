// The greedy loop of the decoder-only language models' batched runs: after the architecture has
// prefilled every prompt into a batched cache and built one step graph for the batch, each step
// feeds every running utterance its last token and reads back one arg-max per utterance.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "decode/encdec_decode.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak {

// The step graph (built with causal_lm::block_step_batched) and its tensors, built once per batch.
struct LmStepIO {
    ggml_tensor * tokens = nullptr;       // I32 [B]
    ggml_tensor * positions = nullptr;    // I32 [B]
    ggml_tensor * write_index = nullptr;  // I64 [B], the same values as the positions
    ggml_tensor * mask = nullptr;         // F16 [n_kv, B], one row per utterance
    ggml_tensor * next_token = nullptr;   // I32 [B], output
    ggml_cgraph * graph = nullptr;
};

// Per-utterance state handed in; the loop works on copies.
struct BatchDecodeState {
    std::vector<uint8_t> active;      // 0 leaves the utterance out
    std::vector<int32_t> last_token;  // fed first, normally the prefill's token
    std::vector<int32_t> position;    // where that token is written, normally the prompt length
};

struct DecodeStats {
    uint32_t steps = 0;
    int64_t elapsed_us = 0;
};

using BatchOutcome = DecodeOutcome;

namespace causal_lm {

// Decodes until no utterance runs: each stops on eos (appended to its list), when the repetition
// guard fires, when its list holds max_tokens tokens (counting what it held before), or when its
// position reaches n_kv. The caller keeps n_kv within the cache and every active start position
// below n_kv. Returns OK, ABORTED or BACKEND_ERROR; stats and outcomes are written only on OK.
sornak_status decode_batched(SessionCore & session, ggml_backend_sched_t sched, const LmStepIO & io, uint32_t n_batch,
                             int32_t n_kv, int32_t eos, int32_t max_tokens, const BatchDecodeState & state,
                             std::vector<std::vector<int32_t>> & outputs, DecodeStats * stats = nullptr,
                             std::vector<BatchOutcome> * outcomes = nullptr);

}  // namespace causal_lm
}  // namespace sornak
