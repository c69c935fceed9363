// Test audio: a few tones with a slow envelope over low-level noise, so every band carries energy.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace sornak::test {

inline std::vector<float> test_signal(size_t n, uint32_t seed, int sample_rate = 16000) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    const double tau = 2.0 * std::numbers::pi;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / sample_rate;
        const double env = 0.6 + 0.4 * std::sin(tau * 3.0 * t + seed);
        x[i] = static_cast<float>(env * (0.3 * std::sin(tau * 220.0 * t) + 0.2 * std::sin(tau * 1330.0 * t + 1.0) +
                                         0.1 * std::sin(tau * 4100.0 * t + 2.0))) +
               noise(rng);
    }
    return x;
}

}  // namespace sornak::test
