// Cutting the silence at both ends of a recording.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel {

// The part of `samples` (at `rate` Hz) from 200 ms before the first loud 20 ms frame to 200 ms
// after the last one, cut at the ends of the recording. A frame is loud when its RMS level
// reaches 5 % of the loudest frame's, and at least 0.003. With no loud frame the whole recording
// is kept. The result is a view into `samples`.
std::span<const float> trim_silence(std::span<const float> samples, uint32_t rate);

}  // namespace quorvel
