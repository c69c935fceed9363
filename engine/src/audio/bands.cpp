/*
 * Scans each filter row once for the span of bins that band_energy has to visit.
 */
#include "audio/bands.h"

namespace sornak {

std::vector<BandRange> band_ranges(const std::vector<float> & bank, int n_bins) {
    const size_t rows = n_bins > 0 ? bank.size() / static_cast<size_t>(n_bins) : 0;
    std::vector<BandRange> ranges(rows);
    for (size_t r = 0; r < rows; ++r) {
        const float * row = bank.data() + r * static_cast<size_t>(n_bins);
        int lo = -1, hi = -1;
        for (int k = 0; k < n_bins; ++k) {
            if (row[k] != 0.0f) {
                if (lo < 0) lo = k;
                hi = k;
            }
        }
        // Non-zero bins 6 to 9 give 4 and 10: one group of four, then two single bins.
        if (lo >= 0) ranges[r] = {lo & ~3, hi + 1};
    }
    return ranges;
}

}  // namespace sornak
