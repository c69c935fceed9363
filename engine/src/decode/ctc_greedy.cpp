/*
 * Turns rows of class scores into emitted tokens in one forward pass over the frames, keeping no
 * state between calls. The path takes each row's arg-max, compares it with the previous row's, and
 * computes a probability just for a row that emits. The row normaliser stands apart from this and
 * works in place.
 */
#include "decode/ctc_greedy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sornak {
namespace {

float softmax_probability(const float * row, int classes, int32_t k) {
    const double top = row[k];
    double sum = 0.0;
    // Subtracting the chosen score keeps the exponentials at or below 1 when k is the arg-max, so
    // large scores cannot overflow. Scores {2, 0} with k = 0 give 1 / (1 + 0.135) = 0.88.
    for (int j = 0; j < classes; ++j) sum += std::exp(static_cast<double>(row[j]) - top);
    return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

}  // namespace

int32_t argmax_first(const float * values, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return static_cast<int32_t>(best);
}

void log_softmax_rows(float * values, int64_t rows, int64_t n) {
    if (n <= 0) return;
    for (int64_t r = 0; r < rows; ++r) {
        float * row = values + r * n;
        const float top = *std::max_element(row, row + n);
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i]) - top);
        const float shift = static_cast<float>(top + std::log(sum));
        for (int64_t i = 0; i < n; ++i) row[i] -= shift;
    }
}

void ctc_greedy_path(const float * logits, int classes, int frames, const CtcGreedyOptions & options,
                     std::vector<CtcEmission> * out) {
    out->clear();
    if (!logits || classes < 1 || frames < 1) return;
    const auto never = [&](int32_t k) {
        return std::find(options.never_emitted.begin(), options.never_emitted.end(), k) != options.never_emitted.end();
    };
    int32_t prev = -1;
    for (int t = 0; t < frames; ++t) {
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(classes);
        const int32_t k = argmax_first(row, classes);
        if (k == options.blank) {
            // With blank 0, the arg-maxes 5 5 0 5 emit 5 at frames 0 and 3.
            prev = -1;
            continue;
        }
        if (k != prev && !never(k))
            out->push_back({k, t, options.confidences ? softmax_probability(row, classes, k) : 0.0f});
        // This also runs for a suppressed id: 5 9 5 with 9 never emitted gives 5 twice.
        prev = k;
    }
}

}  // namespace sornak
