// The host inputs of a decoder-only language model's prompt graphs: positions and the causal
// mask of one prompt, and the slots of a batched prefill where every sequence's prompt is padded
// to the longest and its audio rows stand in for its placeholder tokens.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "graph/causal_lm_decoder.h"

namespace sornak {

// 0 … n − 1.
std::vector<int32_t> prompt_positions(int32_t n);
// The n × n additive causal mask, row-major: row r open (0) on columns 0 … r, −∞ after.
std::vector<ggml_fp16_t> prompt_causal_mask(int32_t n);

// Rows first … first + count − 1 of a prompt whose audio rows (`hidden` values each, one per
// entry of `audio_positions`, the prompt index it stands at) take the place of placeholders: the
// dense rows (0 except each audio row at its index) and the keep weights (1 except 0 there).
struct PromptAudioRows {
    std::vector<float> dense;  // count × hidden
    std::vector<float> keep;   // count
};
PromptAudioRows prompt_audio_rows(int64_t hidden, const std::vector<int64_t> & audio_positions, const float * audio,
                                  int64_t first, int64_t count);

// One sequence of a batched prefill.
struct PrefillSequence {
    const std::vector<int32_t> * prompt = nullptr;           // null: the sequence takes no part
    const float * audio = nullptr;                           // one row of H values per audio position
    const std::vector<int64_t> * audio_positions = nullptr;  // prompt index of each audio row
};

// Slot j of sequence i is element i × T + j: ids (the prompt, then 0), dense rows (0 except the
// audio rows at their positions), keep weights (1 except 0 at those positions), cache rows j; the
// last slot is each prompt's end (0 for a sequence without one). Positions and the causal mask
// are shared.
struct BatchedPrefillInputs {
    std::vector<int32_t> ids;
    std::vector<float> audio_dense;
    std::vector<float> keep_mask;
    std::vector<int32_t> positions;
    std::vector<ggml_fp16_t> mask;
    std::vector<int64_t> kv_idx;
    std::vector<int32_t> last_idx;
};

// Positions past T are dropped; a prompt longer than T is cut to T.
BatchedPrefillInputs batched_prefill_inputs(int64_t hidden, int32_t t, const std::vector<PrefillSequence> & sequences);

// Copies every input into the allocated graph.
void upload_batched_prefill(const DecoderBatchedPrefillGraph & g, const BatchedPrefillInputs & in);

}  // namespace sornak
