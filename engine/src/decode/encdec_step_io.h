// The host side of the encoder-decoder single runs' decoder graphs: what goes into the cross,
// prompt and step graphs and what comes back. Building and allocating the graphs, and the
// messages of a failure, stay with the architecture.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/encdec_kv_cache.h"
#include "graph/encdec_step_graphs.h"

namespace sornak {

void upload_i32(ggml_tensor * t, const std::vector<int32_t> & values);

// The first I32 of a tensor.
int32_t read_i32(const ggml_tensor * t);

// The arg-max of the last row of (V, rows) logits, the first maximum winning.
int32_t last_row_argmax(const ggml_tensor * logits);

// The prompt's ids at positions 0 … n − 1 and, for n ≥ 2 with an F32 mask tensor, the n × n
// causal mask (0 on and below the diagonal, −1e9 above).
void upload_prompt(ggml_tensor * token_ids, ggml_tensor * pos_ids, ggml_tensor * causal_mask,
                   const std::vector<int32_t> & prompt);

// Uploads the encoder output into the cross graph and computes it on a run of `threads`
// (compute_graph); the cache's cross rows are ready on success.
ggml_status compute_cross_kv(ggml_backend_sched_t sched, int threads, const EncDecCrossKvGraph & g,
                             const std::vector<float> & encoder_out, EncDecKvCache & kv);

// One token `last` at position p through an allocated one-token decoder graph; on success the
// cache holds p + 1 positions and the in-graph arg-max goes to *next.
ggml_status compute_token_step(ggml_backend_sched_t sched, int threads, ggml_cgraph * graph, ggml_tensor * token_ids,
                               ggml_tensor * pos_ids, const ggml_tensor * argmax, int32_t last, int32_t p,
                               EncDecKvCache & kv, int32_t * next);

// The steps of a decode over one fixed-window step graph: the self mask opens the prompt's
// positions, then one more position each step.
class WindowSteps {
  public:
    // `g` is allocated; positions 0 … n_prompt − 1 are open.
    void open(const EncDecStepGraph & g, int32_t n_prompt);

    // Token `last` at position p (below the window); as compute_token_step.
    ggml_status step(ggml_backend_sched_t sched, int threads, EncDecKvCache & kv, int32_t last, int32_t p,
                     int32_t * next);

    const EncDecStepGraph & graph() const { return g_; }

  private:
    EncDecStepGraph g_;
    std::vector<ggml_fp16_t> mask_;
};

}  // namespace sornak
