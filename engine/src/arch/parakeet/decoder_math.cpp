/*
 * Turns raw logits into decisions and scores: the winning class, normalised log-probabilities, and
 * a confidence that is high when the softmax is peaked and low when it is spread out.
 */
#include "arch/parakeet/decoder_math.h"

#include <algorithm>
#include <cmath>

#include "arch/parakeet/host_decoder.h"

namespace sornak::parakeet {

int argmax_first(const float * values, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

void log_softmax_in_place(float * values, int64_t n) {
    if (n <= 0) return;
    // With the maximum subtracted, the exponents are at or below zero, so exp cannot overflow for
    // large logits.
    const float m = *std::max_element(values, values + n);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(values[i] - m));
    const float shift = static_cast<float>(static_cast<double>(m) + std::log(sum));
    for (int64_t i = 0; i < n; ++i) values[i] -= shift;
}

float entropy_confidence(const float * logits, int V, std::vector<float> & scratch) {
    if (V <= 0) return 1.0f;
    scratch.resize(static_cast<size_t>(V));
    const float m = *std::max_element(logits, logits + V);
    double sum = 0.0;
    for (int i = 0; i < V; ++i) {
        scratch[i] = std::exp(logits[i] - m);
        sum += scratch[i];
    }
    const float r = static_cast<float>(1.0 / sum);
    double entropy = 0.0;
    for (int i = 0; i < V; ++i) {
        const float p = scratch[i] * r;
        // The 1e-10 keeps the logarithm finite when p has underflowed to 0.
        entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
    }
    // Four equal logits give entropy ln 4 and a result near 0. V = 1 makes ln_v zero, hence the
    // guard on the division.
    const double ln_v = std::log(static_cast<double>(V));
    return ln_v > 0.0 ? static_cast<float>(1.0 - entropy / ln_v) : 1.0f;
}

}  // namespace sornak::parakeet
