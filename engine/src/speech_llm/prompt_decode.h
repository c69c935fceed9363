// The decoder half of a speech-LLM's single-utterance run, once the encoder has given the audio
// rows and the chat prompt is built: the session's cache made ready, the prefill of the prompt
// with the audio rows in place of its placeholders, the first token, the greedy steps on the
// core's language-model blocks, and how the decode ended. The architecture supplies only its
// prefill graph (its tensor names and dump taps).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "decode/lm_greedy.h"
#include "graph/causal_lm_decoder.h"
#include "model/session.h"
#include "speech_llm/audio_prompt.h"
#include "speech_llm/decode_plan.h"
#include "speech_llm/lm_spec.h"

namespace sornak::speech_llm {

// What an architecture's prefill graph hands the driver; null graph or logits: not built.
struct PromptGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * ids = nullptr;        // I32 [T]
    ggml_tensor * audio = nullptr;      // F32 [H, N]; null without audio rows
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * logits = nullptr;     // [V], after the last prompt token
    std::function<void()> dump;         // called after the compute while dumping
};

// Builds the prefill graph in the run's context over the prepared cache; `last_row_only` unless
// tensors are being dumped.
using PromptGraphBuilder = std::function<PromptGraph(ggml_context * ctx, const KvCache & cache, bool last_row_only)>;

struct PromptDecodeSpec {
    LmRunSpec lm;
    int prefill_site = 0;  // sites of the allocation reports
    int step_site = 0;
    const char * run_label = "";       // "<arch> run": cache, prefill, truncation and repetition messages
    const char * step_label = "";      // "<arch> step": step messages
    size_t prefill_context_bytes = 0;  // 0: the prefill goes into the run's current graph context
    size_t step_context_bytes = size_t{8} << 20;
    const char * dump_gen8 = nullptr;  // stage of the step logits dumped after 8 steps, if any
};

struct PromptDecodeTimes {
    int64_t prefill_setup_us = 0;  // cache, graph, allocation, uploads
    int64_t prefill_compute_us = 0;
    int64_t logits_us = 0;      // logits readback and arg-max
    int64_t step_setup_us = 0;  // step graph and its allocation
    int64_t loop_us = 0;
    LmStepTimes steps;
};

// `audio` holds one row of H values per audio position of the prompt. On success the tokens
// (end token dropped) and 0, 18 or 19 with the session's flags set; otherwise the failure,
// logged. The session's scheduler must exist.
sornak_status decode_prompt(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                            const DecodePlan & plan, const PromptGraphBuilder & build, const PromptDecodeSpec & spec,
                            std::vector<int32_t> * tokens, PromptDecodeTimes * times = nullptr);

}  // namespace sornak::speech_llm
