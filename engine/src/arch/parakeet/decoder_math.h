// Host arithmetic shared by the decoders.
#pragma once

#include <cstdint>

namespace sornak::parakeet {

// Index of the largest of n values; ties go to the lowest index.
int argmax_first(const float * values, int n);

// values[i] -= max + ln(sum exp(values - max)), the sum taken in double precision.
void log_softmax_in_place(float * values, int64_t n);

}  // namespace sornak::parakeet
