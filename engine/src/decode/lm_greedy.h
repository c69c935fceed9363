// The greedy loop of a decoder-only language model's single-utterance run: after the prefill has
// given the first token, one step graph built for the whole loop feeds the last token at the next
// position and reads back its arg-max, until the end token, the budget, the step window's end or
// the repetition guard. Also how the loop's end becomes the run's status.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <vector>

#include "graph/causal_lm_decoder.h"
#include "model/session.h"
#include "sornak.h"

namespace sornak {

struct LmGreedyParams {
    int32_t n_prompt = 0;  // the first step's position and cache row
    int32_t budget = 0;    // most tokens in the output, the prefill's included
    int32_t eos = -1;
    const char * label = "";               // of the repetition guard ("qwen3_asr run")
    const char * compute_what = "";        // a failed step logs "<compute_what> compute failed (<status>)"
    const char * dump_gen8 = nullptr;      // while dumping, the stage of the step logits after 8 steps
    SessionCore * abort_source = nullptr;  // when given, asked after every step: a yes ends with ABORTED
    int threads = 0;                       // the run's thread count (compute_graph); 0: the engine's default
};

struct LmGreedyEnd {
    bool eos = false;         // the last token is the end token
    bool repetition = false;  // the guard stopped the loop (its repeats dropped)
};

struct LmStepTimes {
    std::vector<int64_t> compute;  // each step's compute, microseconds
    int64_t upload_us = 0;
    int64_t compute_us = 0;
    int64_t readback_us = 0;
};

// `out` holds the prefill's token; the steps append theirs. The mask opens rows 0 … n_prompt at
// the first step and one more row per step; the loop ends before a step whose position reaches
// max(window, n_prompt). The cache's fill counts follow the steps. BACKEND_ERROR, logged, when a
// step cannot be computed; ABORTED when the abort source says so after a step the repetition
// guard did not stop.
sornak_status lm_greedy_decode(ggml_backend_sched_t sched, const DecoderStepGraph & g, KvCache & cache,
                               const LmGreedyParams & params, std::vector<int32_t> & out, LmGreedyEnd * end,
                               LmStepTimes * times = nullptr);

// After the loop: a repetition stop sets the session's truncated and repetition flags; an end
// without the end token sets the truncated flag, warns "<label>: output truncated at <n> tokens …"
// and trims a repeated tail. One trailing end token is dropped. Returns 19, 18 or 0.
sornak_status finish_lm_decode(sornak_session & session, const LmGreedyEnd & end, int32_t eos, const char * label,
                               std::vector<int32_t> & out);

}  // namespace sornak
