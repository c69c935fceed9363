// The host steps between the graphs: the first hypothesis from the BPE head's window ids, the slot
// sequence the language model fills, and the collapse of its slot predictions into the transcript.
#pragma once

#include <cstdint>
#include <vector>

namespace sornak::granite_nar {

// One id per window; a window of mass ≤ 1e-9 counts as blank. Consecutive repeats are kept once,
// blanks dropped, and with blank id 0 the class ids are one above the language model's. False
// when the lists differ in length.
bool bpe_hypothesis(const std::vector<int32_t> & window_ids, const std::vector<float> & window_masses, int32_t blank_id,
                    std::vector<int32_t> * out);

// max(8, 2b + 1) filler slots with hypothesis id k at slot 2k + 1.
void interleave_pad_slots(const std::vector<int32_t> & hypothesis, int32_t filler, std::vector<int32_t> * out);

// The predictions without fillers and without consecutive repeats.
void collapse_slots(const std::vector<int32_t> & predictions, int32_t filler, std::vector<int32_t> * out);

// The first largest of each slot's V logits (0 when V < 2), then collapse_slots.
void argmax_collapse(const float * logits, int64_t vocab, int64_t n_slots, int32_t filler, std::vector<int32_t> * out);

}  // namespace sornak::granite_nar
