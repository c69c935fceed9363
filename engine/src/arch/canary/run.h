// Pieces of the canary runs shared by the single-utterance and batched paths.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/model.h"
#include "graph/conformer.h"

namespace sornak::canary {

struct Encoded {
    int width = 0;
    int t_enc = 0;
    int64_t encode_us = 0;
};

// The session's mel features (n_frames of them) through the encoder into the session's host
// copy; messages start with `who`.
sornak_status encode_mel(CanarySession & s, const CanaryModel & m, int n_frames, const char * who, Encoded * out);

// Writes the result of the output tokens (none: the result stays empty) and the decoder time.
void finish_result(CanarySession & s, int64_t decode_start_us, const std::vector<int32_t> & tokens,
                   const CanaryModel & m, const sornak_run_params * params, const std::vector<int32_t> & prefix);

}  // namespace sornak::canary
