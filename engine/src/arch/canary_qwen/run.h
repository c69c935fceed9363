// What the single-utterance and batched runs of canary_qwen share: the per-run graph context, the
// encoder pass of one utterance and the chat prompt around its audio.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/canary_qwen/model.h"

namespace sornak::canary_qwen {

// Frees the session's graph context and makes a new one of `mib` MiB; false when it cannot.
bool reset_compute_context(CanaryQwenSession & s, size_t mib);

// The relative-position table of T encoder frames: 2T − 1 rows of D values, row r standing for the
// distance T − 1 − r; both vectors are reused across calls.
void rel_pos_table(std::vector<float> & table, std::vector<float> & inv_freq, int d, int t);

// The decoder context of a run: the session's n_ctx when set, within the model's positions.
int32_t run_context(const CanaryQwenModel & m, const CanaryQwenSession & s);

// prefix_ids, t_audio placeholder ids, suffix_ids.
std::vector<int32_t> chat_prompt(const CanaryQwenModel & m, int t_audio);

// The encoder over `n_frames` mel frames held in `mel`; the projected frames ([H, T], frame-major)
// go to *out and their count to *t_audio, the compute time to *encode_us. Failures are logged with
// `who` and return their status.
sornak_status encode(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<float> & mel, int n_frames,
                     int site, const char * who, std::vector<float> * out, int * t_audio, int64_t * encode_us);

}  // namespace sornak::canary_qwen
