// The finest frame rate a front end is built for: a hop of at least a millisecond. A finer one
// turns seconds of audio into tens of thousands of frames that every later graph has to carry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sornak {

inline constexpr int64_t kMaxFramesPerSecond = 1000;

// Empty, or "frontend hop_length (<hop>) makes <n> frames a second at <rate> Hz, more than 1000"
// for positive values that ask for more.
inline std::string frame_rate_problem(int32_t hop, int32_t sample_rate) {
    if (hop < 1 || sample_rate < 1 || int64_t{sample_rate} <= kMaxFramesPerSecond * hop) return {};
    char text[160];
    std::snprintf(text, sizeof text, "frontend hop_length (%d) makes %lld frames a second at %d Hz, more than %lld",
                  hop, static_cast<long long>(sample_rate / hop), sample_rate,
                  static_cast<long long>(kMaxFramesPerSecond));
    return text;
}

}  // namespace sornak
