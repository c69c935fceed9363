// The inputs of a batched encoder-decoder step graph, one decoder token for each of B sequences:
// what the batched decoding driver fills before every step.
#pragma once

#include <ggml.h>

namespace sornak {

struct BatchedStepInputs {
    ggml_tensor * token_ids = nullptr;   // "step.token_ids" I32 [B]
    ggml_tensor * pos_ids = nullptr;     // "step.pos_ids" I32 [B]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]: the cache row each writes
    ggml_tensor * self_mask = nullptr;   // "step.self_mask" F16 [window, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16 [T_max, 1, 1, B]
};

// The five inputs, marked as such. The cross mask is uploaded once for every step a graph serves,
// so it is also kept out of the allocator's reuse.
BatchedStepInputs new_batched_step_inputs(ggml_context * ctx, int64_t window, int64_t T_max, int64_t batch);

}  // namespace sornak
