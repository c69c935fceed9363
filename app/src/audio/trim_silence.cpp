/*
 * Measures the level of each frame, derives a threshold from the loudest, then searches from both
 * ends for a frame that reaches it.
 */
#include "audio/trim_silence.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvel {
namespace {

constexpr float kRelativeThreshold = 0.05f;
constexpr float kAbsoluteThreshold = 0.003f;

}  // namespace

std::span<const float> trim_silence(std::span<const float> samples, uint32_t rate) {
    // At 16000 Hz a frame is 320 samples and the margin 3200; the minimum of 1 avoids dividing by
    // zero below 50 Hz.
    const size_t frame = std::max<size_t>(rate / 50, 1);  // 20 ms
    const size_t margin = rate / 5;                       // 200 ms
    const size_t n = samples.size();
    if (n == 0) return samples;

    // Rounded up, so a shorter last frame counts too: 1000 samples in frames of 320 give 4 levels,
    // the last over 40 samples.
    std::vector<float> levels((n + frame - 1) / frame);
    float loudest = 0.0f;
    for (size_t f = 0; f < levels.size(); ++f) {
        const auto part = samples.subspan(f * frame, std::min(frame, n - f * frame));
        float sum = 0.0f;
        for (const float s : part) sum += s * s;
        levels[f] = std::sqrt(sum / static_cast<float>(part.size()));
        if (levels[f] > loudest) loudest = levels[f];  // a NaN level never wins
    }
    const float threshold = std::max(loudest * kRelativeThreshold, kAbsoluteThreshold);

    const auto is_loud = [threshold](float level) { return level >= threshold; };
    const auto first = std::find_if(levels.begin(), levels.end(), is_loud);
    if (first == levels.end()) return samples;
    const auto last = std::find_if(levels.rbegin(), levels.rend(), is_loud);

    const size_t first_at = static_cast<size_t>(first - levels.begin()) * frame;
    // The reverse distance is the frame's index plus one, hence its end.
    const size_t last_end = (static_cast<size_t>(levels.rend() - last)) * frame;
    // Compared before subtracting, since an unsigned difference would wrap.
    const size_t start = first_at < margin ? 0 : first_at - margin;
    const size_t end = std::min(n, last_end + margin);
    return samples.subspan(start, end - start);
}

}  // namespace quorvel
