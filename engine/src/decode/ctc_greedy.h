// Greedy decoding of frame-major class scores on the host, for the recognisers whose head gives
// one row of scores per encoder frame: each frame's arg-max, repeats collapsed and blanks dropped,
// with the frame each token begins at.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sornak {

// Index of the largest of n values (n >= 1); among equal values the lowest index.
int32_t argmax_first(const float * values, int64_t n);

// Each of `rows` rows of n values minus its log-sum-exp (the sum taken in double precision).
void log_softmax_rows(float * values, int64_t rows, int64_t n);

// One emitted token: its id, the frame it was read at and its confidence.
struct CtcEmission {
    int32_t id = 0;
    int32_t frame = 0;
    float confidence = 0.0f;
};

struct CtcGreedyOptions {
    int32_t blank = 0;
    // Ids that are never emitted; they still count as the previous frame's id.
    std::span<const int32_t> never_emitted;
    // The token's softmax probability at its frame (summed in double); 0 when off.
    bool confidences = false;
};

// Replaces `out` by the greedy path of `frames` rows of `classes` scores: frame t's arg-max k is
// emitted (k, t) when k is not the blank, not never-emitted and not the previous frame's arg-max.
// A blank between two equal ids makes the second a token of its own. Nothing for no scores or no
// frame.
void ctc_greedy_path(const float * logits, int classes, int frames, const CtcGreedyOptions & options,
                     std::vector<CtcEmission> * out);

}  // namespace sornak
