// The language model a speech-LLM's decoder drivers run: its weights, where its caches go and in
// which element type, its end token, whether attention is fused, and the tag of the scheduler's
// allocation reports.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "graph/causal_lm_decoder.h"

namespace sornak::speech_llm {

struct LmRunSetup {
    const LmDecoder * decoder = nullptr;
    ggml_backend_t backend = nullptr;  // holds the caches
    int32_t kv_type = 1;               // of a new cache: 0 F32, 1 F16
    int32_t eos = -1;
    bool flash = true;
    const char * arch = "";  // tag of the allocation reports
};

}  // namespace sornak::speech_llm
