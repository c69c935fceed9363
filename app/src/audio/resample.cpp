#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel {
namespace {

constexpr int kPhaseSteps = 512;  // fractional positions 0/512 … 512/512
constexpr int kRows = kPhaseSteps + 1;
constexpr double kCutoff = 0.9;          // share of the lower Nyquist frequency kept
constexpr double kZeroCrossings = 16.0;  // sinc zero crossings on each side
constexpr double kSincGuard = 1e-12;
constexpr float kWeightFloor = 1e-6f;  // below it the renormalisation is not trusted

// The windowed-sinc kernel for one conversion, as a function of (phase row, tap).
struct Kernel {
    double bandwidth = 0;   // twice the cutoff, in cycles per input sample
    double half_width = 0;  // in input samples
    int64_t side = 0;       // taps on each side of the centre tap
    int64_t taps = 0;

    explicit Kernel(double ratio) {
        bandwidth = std::min(ratio, 1.0) * 0.5 * kCutoff * 2.0;
        half_width = kZeroCrossings / bandwidth;
        side = static_cast<int64_t>(std::ceil(half_width));
        taps = 2 * side + 1;
    }

    float weight(int row, int64_t tap) const {
        constexpr double pi = std::numbers::pi;
        const double d = static_cast<double>(tap - side) - static_cast<double>(row) / kPhaseSteps;
        if (!(std::abs(d) < half_width)) return 0.0f;
        const double x = bandwidth * d;
        const double sinc = std::abs(x) < kSincGuard ? 1.0 : std::sin(pi * x) / (pi * x);
        const double a = pi * (d / half_width + 1.0);
        const double window = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        return static_cast<float>(sinc * window);
    }
};

// Where output sample i falls: the kernel row of its fractional position and the input sample
// under the centre tap. A position that rounds to 512/512 is the next sample at phase 0.
struct Position {
    int row;
    int64_t base;
};

Position position_of(double step, int64_t i) {
    const double p = step * static_cast<double>(i);
    const double b = std::floor(p);
    const int k = static_cast<int>(std::round((p - b) * kPhaseSteps));
    if (k == kPhaseSteps) return {0, static_cast<int64_t>(b) + 1};
    return {k, static_cast<int64_t>(b)};
}

float finish(float sum, float total, const float * x, int64_t n, int64_t base) {
    if (std::abs(total) > kWeightFloor) return sum / total;
    return x[std::clamp<int64_t>(base, 0, n - 1)];
}

// Taps of one output that fall inside the input, as [first tap, end tap) with the input index of
// tap 0; taps outside are dropped and the rest renormalised.
struct TapRange {
    int64_t origin;
    int64_t begin;
    int64_t end;
};

TapRange taps_inside(const Kernel & kernel, int64_t n, int64_t base) {
    const int64_t origin = base - kernel.side;
    return {origin, std::max<int64_t>(0, -origin), std::min<int64_t>(kernel.taps, n - origin)};
}

// One output from the taps inside the input, renormalised; `weight(t)` gives tap t's weight.
template <class Weight>
float output_at(const float * x, int64_t n, const Kernel & kernel, const Position & pos, Weight weight) {
    const TapRange range = taps_inside(kernel, n, pos.base);
    float sum = 0.0f;
    float total = 0.0f;
    for (int64_t t = range.begin; t < range.end; ++t) {
        const float w = weight(t);
        sum += x[range.origin + t] * w;
        total += w;
    }
    return finish(sum, total, x, n, pos.base);
}

void resample_with_table(const float * x, int64_t n, std::vector<float> & out, double step, const Kernel & kernel) {
    const int64_t w = kernel.taps;
    std::vector<float> table(static_cast<size_t>(kRows * w));
    std::vector<float> row_total(kRows);  // sums in tap order, as the edge loop would add them
    for (int r = 0; r < kRows; ++r) {
        float total = 0.0f;
        for (int64_t t = 0; t < w; ++t) {
            const float weight = kernel.weight(r, t);
            table[static_cast<size_t>(r * w + t)] = weight;
            total += weight;
        }
        row_total[static_cast<size_t>(r)] = total;
    }

    const auto row_of = [&](const Position & pos) {
        return table.data() + static_cast<size_t>(pos.row) * static_cast<size_t>(w);
    };
    const auto interior = [&](const TapRange & range) { return range.begin == 0 && range.end == w; };

    const int64_t len = static_cast<int64_t>(out.size());
    int64_t i = 0;
    while (i < len) {
        // Four outputs at once when all their taps lie inside: independent sums keep the
        // arithmetic units busy, while each sum still adds its taps in order.
        constexpr int kLanes = 4;
        if (i + kLanes <= len) {
            Position pos[kLanes];
            TapRange range[kLanes];
            bool inside = true;
            for (int l = 0; l < kLanes; ++l) {
                pos[l] = position_of(step, i + l);
                range[l] = taps_inside(kernel, n, pos[l].base);
                inside = inside && interior(range[l]);
            }
            if (inside) {
                const float *x0 = x + range[0].origin, *x1 = x + range[1].origin;
                const float *x2 = x + range[2].origin, *x3 = x + range[3].origin;
                const float *w0 = row_of(pos[0]), *w1 = row_of(pos[1]), *w2 = row_of(pos[2]), *w3 = row_of(pos[3]);
                float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
                for (int64_t t = 0; t < w; ++t) {
                    s0 += x0[t] * w0[t];
                    s1 += x1[t] * w1[t];
                    s2 += x2[t] * w2[t];
                    s3 += x3[t] * w3[t];
                }
                const float sums[kLanes] = {s0, s1, s2, s3};
                for (int l = 0; l < kLanes; ++l) {
                    out[static_cast<size_t>(i + l)] =
                        finish(sums[l], row_total[static_cast<size_t>(pos[l].row)], x, n, pos[l].base);
                }
                i += kLanes;
                continue;
            }
        }

        const Position pos = position_of(step, i);
        const float * row = row_of(pos);
        out[static_cast<size_t>(i)] = output_at(x, n, kernel, pos, [row](int64_t t) { return row[t]; });
        ++i;
    }
}

void resample_on_demand(const float * x, int64_t n, std::vector<float> & out, double step, const Kernel & kernel) {
    const int64_t len = static_cast<int64_t>(out.size());
    for (int64_t i = 0; i < len; ++i) {
        const Position pos = position_of(step, i);
        out[static_cast<size_t>(i)] =
            output_at(x, n, kernel, pos, [&](int64_t t) { return kernel.weight(pos.row, t); });
    }
}

}  // namespace

namespace detail {

std::vector<float> resample(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate,
                            size_t max_table_weights) {
    const size_t n = samples.size();
    if (n == 0 || from_rate == 0 || from_rate == to_rate) return {samples.begin(), samples.end()};

    const double length = std::round(static_cast<double>(n) * to_rate / from_rate);
    if (length == 0.0) return {samples.begin(), samples.end()};

    std::vector<float> out(static_cast<size_t>(length));
    const double step = static_cast<double>(n) / length;  // input samples per output sample
    const Kernel kernel(1.0 / step);
    const auto rows_size = static_cast<double>(kRows) * static_cast<double>(kernel.taps);
    const auto signed_n = static_cast<int64_t>(n);
    if (rows_size <= static_cast<double>(max_table_weights))
        resample_with_table(samples.data(), signed_n, out, step, kernel);
    else
        resample_on_demand(samples.data(), signed_n, out, step, kernel);
    return out;
}

}  // namespace detail

std::vector<float> resample(std::span<const float> samples, uint32_t from_rate, uint32_t to_rate) {
    return detail::resample(samples, from_rate, to_rate, detail::kMaxTableWeights);
}

}  // namespace quorvel
