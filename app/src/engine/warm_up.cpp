/*
 * Times an engine on generated noise of growing length and stops at the first run that fails.
 */
#include "engine/warm_up.h"

#include <cstdint>

namespace quorvel {

namespace detail {

std::vector<float> warm_up_noise(size_t n) {
    std::vector<float> samples(n);
    // The start must not be zero: xorshift turns zero into zero, and every sample would be the
    // same.
    uint32_t x = 0x9E3779B9u;
    for (float & s : samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // For example, x = 2^30 gives 0.25 - 0.5 = -0.25, hence a sample of -0.001.
        s = (static_cast<float>(x) / 4294967296.0f - 0.5f) * 0.004f;
    }
    return samples;
}

}  // namespace detail

Result<std::chrono::milliseconds> warm_up(Engine & engine) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const RunArgs args{.language = "en", .vocabulary = ""};
    for (const float seconds : {1.0f, 4.0f, 10.0f, 20.0f}) {
        // From 16000 samples for one second up to 320000 for twenty.
        const auto noise = detail::warm_up_noise(static_cast<size_t>(seconds * 16000.0f));
        auto run = run_engine(engine, noise.data(), noise.size(), args);
        if (!run) return Error{run.error()};
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace quorvel
