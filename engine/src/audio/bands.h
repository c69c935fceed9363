// Band energies of a power spectrum through a row-major filter bank, summing each filter only
// over its non-zero bins.
#pragma once

#include <vector>

namespace sornak {

struct BandRange {
    int first = 0;  // lowest non-zero bin, rounded down to a multiple of 4
    int end = 0;    // one past the highest non-zero bin; an all-zero row has 0, 0
};

// One range per row of `bank` (rows of `n_bins` weights).
std::vector<BandRange> band_ranges(const std::vector<float> & bank, int n_bins);

// Σ_k weights[k] · power[k] over the range, accumulated in double.
inline double band_energy(const float * weights, const float * power, BandRange r) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    int k = r.first;
    for (; k + 4 <= r.end; k += 4) {
        for (int l = 0; l < 4; ++l) acc[l] += static_cast<double>(weights[k + l]) * power[k + l];
    }
    for (; k < r.end; ++k) acc[0] += static_cast<double>(weights[k]) * power[k];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace sornak
