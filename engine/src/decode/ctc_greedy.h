// Greedy CTC decoding on the host, for the recognisers whose head gives one row of class scores
// per encoder frame: the arg-max of every row, collapsed into tokens with the frame each began at.
#pragma once

#include <cstdint>
#include <vector>

namespace sornak {

// Index of the largest of n values (n ≥ 1); among equal values the lowest index.
int32_t argmax_first(const float * values, int64_t n);

// Each of `rows` rows of n values minus its log-sum-exp (the sum taken in double precision).
void log_softmax_rows(float * values, int64_t rows, int64_t n);

// Appends to `ids` and `frames` one token per run of equal arg-max classes that is not the blank,
// at the row the run starts: a class repeated in adjacent rows is one token, a blank between two
// equal classes makes them two. `scores` holds rows × n_classes values.
void ctc_greedy_collapse(const float * scores, int64_t rows, int64_t n_classes, int32_t blank,
                         std::vector<int32_t> * ids, std::vector<int32_t> * frames);

}  // namespace sornak
