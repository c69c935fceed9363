#include "decode/ctc_greedy.h"

#include <algorithm>
#include <cmath>

namespace sornak {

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

void ctc_greedy_collapse(const float * scores, int64_t rows, int64_t n_classes, int32_t blank,
                         std::vector<int32_t> * ids, std::vector<int32_t> * frames) {
    if (n_classes <= 0) return;
    int32_t previous = -1;
    for (int64_t t = 0; t < rows; ++t) {
        const int32_t k = argmax_first(scores + t * n_classes, n_classes);
        if (k != previous && k != blank) {
            ids->push_back(k);
            frames->push_back(static_cast<int32_t>(t));
        }
        previous = k;
    }
}

}  // namespace sornak
