// Sample-rate conversion of a recording before it goes to the speech engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel {

// Brings mono samples from `from_rate` to `to_rate` (Hz) with a windowed-sinc interpolator: a
// Blackman-windowed kernel reaching 16 zero crossings, its pass band ending at 90 % of the lower
// Nyquist frequency, tabulated at 513 fractional phases and renormalised at every output sample.
// Returns an unchanged copy when there is nothing to convert: no samples, equal rates, an unknown
// input rate (0), or an output length that rounds to zero.
std::vector<float> resample(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate);

namespace detail {

// Largest kernel table built ahead (in weights). A very low target rate against the input rate
// widens the kernel without bound; past this size the weights are computed where they are needed,
// which gives the same output.
inline constexpr size_t kMaxTableWeights = size_t{1} << 22;

std::vector<float> resample(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate,
                            size_t max_table_weights);

}  // namespace detail
}  // namespace quorvel
