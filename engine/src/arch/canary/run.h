// Pieces of the canary runs shared by the single-utterance and batched paths.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/model.h"

namespace sornak::canary {

// Encoder frames of n mel frames after subsampling by `factor`: ceil(n / factor) for a power of
// two, n / factor otherwise, 0 for a non-positive input.
int encoder_frames(int n, int factor);

// Writes the result of the output tokens (none: the result stays empty) and the decoder time.
void finish_result(CanarySession & s, int64_t decode_start_us, const std::vector<int32_t> & tokens,
                   const CanaryModel & m, const sornak_run_params * params, const std::vector<int32_t> & prefix);

}  // namespace sornak::canary
