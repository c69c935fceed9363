// Synthetic recordings for the audio tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace quorvel::test {

inline std::vector<float> silence(size_t n) { return std::vector<float>(n, 0.0f); }

// Adds a sine of `hz` at `amplitude` over samples [from, to) of `x`, phase 0 at `from`.
inline void add_tone(std::vector<float> & x, uint32_t rate, double hz, double amplitude, size_t from, size_t to) {
    for (size_t i = from; i < to && i < x.size(); ++i)
        x[i] += static_cast<float>(amplitude *
                                   std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i - from) / rate));
}

// Adds uniform noise in [-amplitude, amplitude) over samples [from, to).
inline void add_noise(std::vector<float> & x, double amplitude, size_t from, size_t to, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = from; i < to && i < x.size(); ++i)
        x[i] += static_cast<float>(amplitude * (2.0 * (rng() / 4294967296.0) - 1.0));
}

}  // namespace quorvel::test
