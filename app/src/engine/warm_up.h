// Runs an engine on faint noise so that its first real dictation does not pay for first-use
// costs (buffer allocation, weight paging, graph planning).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "engine/engine.h"
#include "util/result.h"

namespace quorvel {

// Four runs on 1, 4, 10 and 20 seconds of noise at 16 kHz, in that order, with the language
// "en" and no vocabulary: the time they took, or the first failing run's message.
Result<std::chrono::milliseconds> warm_up(Engine & engine);

namespace detail {

// `n` samples of noise within [-0.002, 0.002) from a 32-bit xorshift generator that starts from
// the same state for every buffer.
std::vector<float> warm_up_noise(size_t n);

}  // namespace detail
}  // namespace quorvel
