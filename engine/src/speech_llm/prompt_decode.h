// The decoder half of a speech-LLM's single-utterance run, once the encoder has given the audio
// rows and the chat prompt is built: the session's cache made ready, the prefill of the prompt
// with the audio rows in place of its placeholders (in one graph, or chunk by chunk when it is
// longer than the architecture's prefill chunk), the first token, the greedy steps on the core's
// language-model blocks, and how the decode ended. The architecture supplies only its prefill
// graphs (their tensor names and dump taps).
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
#include "speech_llm/lm_run_setup.h"

namespace sornak::speech_llm {

// What an architecture's prefill graph hands the driver; null graph or logits: not built. The
// audio rows go in spliced (`audio`, the rows in order) or in the keep-weight form (`audio_dense`
// and `keep_mask` over every prompt row, see causal_lm::blend_audio_rows); the unused inputs stay
// null.
struct PromptGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * ids = nullptr;          // I32 [T]
    ggml_tensor * audio = nullptr;        // F32 [H, N]
    ggml_tensor * audio_dense = nullptr;  // F32 [H, T]
    ggml_tensor * keep_mask = nullptr;    // F32 [1, T]
    ggml_tensor * positions = nullptr;    // I32 [T]
    ggml_tensor * mask = nullptr;         // F16 [T, T]
    ggml_tensor * logits = nullptr;       // [V], after the last prompt token
    std::function<void()> dump;           // called after the compute while dumping
};

// Builds the prefill graph in the run's context over the prepared cache; `last_row_only` unless
// tensors are being dumped.
using PromptGraphBuilder = std::function<PromptGraph(ggml_context * ctx, const KvCache & cache, bool last_row_only)>;

// One chunk of a prompt prefilled chunk by chunk: its rows n_past … n_past + length − 1 attend
// cache rows 0 … n_kv − 1 (n_kv = n_past + length).
struct PromptChunk {
    int32_t index = 0;  // 0 … count − 1
    int32_t count = 0;
    int32_t n_past = 0;
    int32_t length = 0;
    int32_t n_kv = 0;
    int32_t audio_first = 0;  // the chunk row of its first audio row; `length` when it has none
    int32_t n_audio = 0;      // its audio rows
    bool last() const { return index + 1 == count; }
};

// Chunk `index` of `count` chunks of `size` rows of the prompt.
PromptChunk prompt_chunk(const AudioPrompt & prompt, int32_t index, int32_t count, int32_t size);

// What an architecture's chunk graph hands the driver: the inputs of the chunk's rows, its audio
// rows in either form (spliced: the chunk's audio rows in order), the logits on the last chunk
// only (null before); null graph, or no logits on the last chunk: not built.
struct PromptChunkGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * ids = nullptr;          // I32 [length]; may be null for a chunk of audio rows alone
    ggml_tensor * audio = nullptr;        // F32 [H, n_audio]
    ggml_tensor * audio_dense = nullptr;  // F32 [H, length]
    ggml_tensor * keep_mask = nullptr;    // F32 [1, length]
    ggml_tensor * positions = nullptr;    // I32 [length]
    ggml_tensor * kv_idx = nullptr;       // I64 [length], the cache rows written
    ggml_tensor * mask = nullptr;         // F16 [n_kv, length]
    ggml_tensor * logits = nullptr;       // [V], after the prompt's last token
    std::function<void()> dump;           // after the last chunk's compute while dumping
};

// Builds one chunk's graph in a fresh context over the prepared cache.
using PromptChunkBuilder =
    std::function<PromptChunkGraph(ggml_context * ctx, const KvCache & cache, const PromptChunk & chunk)>;

struct PromptDecodeSetup {
    LmRunSetup lm;
    int prefill_site = 0;  // sites of the allocation reports
    int step_site = 0;
    const char * run_label = "";       // "<arch> run": cache, prefill, truncation and repetition messages
    const char * step_label = "";      // "<arch> step": step messages
    size_t prefill_context_bytes = 0;  // 0: the prefill goes into the run's current graph context
    size_t step_context_bytes = size_t{8} << 20;
    const char * dump_gen8 = nullptr;  // stage of the step logits dumped after 8 steps, if any
    bool abort_between_steps = false;  // ask the abort callback after every step
    // With a chunk builder, a prompt longer than `prefill_chunk` rows is prefilled in chunks of
    // it (prefill_chunked), each in a fresh context of `chunk_context_bytes`.
    PromptChunkBuilder chunk_build;
    int32_t prefill_chunk = 0;
    const char * prefill_label = "";  // "<arch> prefill": the chunked prefill's messages
    size_t chunk_context_bytes = size_t{16} << 20;
};

struct PromptDecodeTimes {
    int64_t prefill_setup_us = 0;    // cache, graph, allocation, uploads
    int64_t prefill_compute_us = 0;  // a chunked prefill: all of it
    int64_t logits_us = 0;           // logits readback and arg-max
    int64_t step_setup_us = 0;       // step graph and its allocation
    int64_t loop_us = 0;
    LmStepTimes steps;
};

// `audio` holds one row of H values per audio position of the prompt. On success the tokens
// (end token dropped) and 0, 18 or 19 with the session's flags set; otherwise the failure,
// logged (13 for an abort between steps). The session's scheduler must exist.
sornak_status decode_prompt(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                            const DecodePlan & plan, const PromptGraphBuilder & build, const PromptDecodeSetup & setup,
                            std::vector<int32_t> * tokens, PromptDecodeTimes * times = nullptr);

// The prompt, `chunk` rows at a time, into rows 0 … T − 1 of the prepared cache (its fill count
// following), after logging "<prefill_label>: <T> tokens in <n> chunks of <chunk>" at level 4:
// each chunk's graph in a fresh context, its inputs uploaded, computed; the last chunk's logits
// into *logits. 4 when a graph is not built, 7 for a context ("<prefill_label>: ggml_init failed
// — out of memory.") or an allocation ("<prefill_label>: chunk <j>/<n> graph alloc failed — out
// of memory."), 8 for a computation ("... compute failed (<ggml status>)"); logged.
sornak_status prefill_chunked(sornak_session & s, KvCache & cache, const AudioPrompt & prompt, const float * audio,
                              int32_t chunk, const PromptChunkBuilder & build, const PromptDecodeSetup & setup,
                              std::vector<float> * logits);

}  // namespace sornak::speech_llm
