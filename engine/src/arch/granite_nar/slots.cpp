/*
 * Turns window ids into a hypothesis, spreads it over filler slots and folds the slot predictions
 * back into tokens. Both folds compare each id with its direct predecessor, dropped ones included,
 * so a token can repeat when a blank or filler stands between. Nothing is kept between calls.
 */
#include "arch/granite_nar/slots.h"

#include <algorithm>

namespace sornak::granite_nar {
namespace {

constexpr float kSilentMass = 1e-9f;
constexpr size_t kMinSlots = 8;

}  // namespace

bool bpe_hypothesis(const std::vector<int32_t> & ids, const std::vector<float> & masses, int32_t blank,
                    std::vector<int32_t> * out) {
    if (ids.size() != masses.size()) return false;
    out->clear();
    int32_t prev = -1;
    for (size_t w = 0; w < ids.size(); ++w) {
        const int32_t c = masses[w] <= kSilentMass ? blank : ids[w];
        // With blank 0 the ids 5 5 0 5 give 4 4.
        if (c != blank && c != prev) out->push_back(blank == 0 ? c - 1 : c);
        prev = c;
    }
    return true;
}

void interleave_pad_slots(const std::vector<int32_t> & hypothesis, int32_t filler, std::vector<int32_t> * out) {
    // Three ids give max(8, 7) = 8 slots, with ids at 1, 3 and 5.
    out->assign(std::max(kMinSlots, 2 * hypothesis.size() + 1), filler);
    for (size_t k = 0; k < hypothesis.size(); ++k) (*out)[2 * k + 1] = hypothesis[k];
}

void collapse_slots(const std::vector<int32_t> & predictions, int32_t filler, std::vector<int32_t> * out) {
    out->clear();
    int32_t prev = -1;
    for (const int32_t p : predictions) {
        if (p != filler && p != prev) out->push_back(p);
        prev = p;
    }
}

void argmax_collapse(const float * logits, int64_t vocab, int64_t n_slots, int32_t filler, std::vector<int32_t> * out) {
    std::vector<int32_t> predictions(static_cast<size_t>(std::max<int64_t>(n_slots, 0)), 0);
    if (vocab >= 2)
        for (int64_t s = 0; s < n_slots; ++s) {
            const float * row = logits + s * vocab;
            int64_t best = 0;
            for (int64_t v = 1; v < vocab; ++v)
                if (row[v] > row[best]) best = v;
            predictions[static_cast<size_t>(s)] = static_cast<int32_t>(best);
        }
    collapse_slots(predictions, filler, out);
}

}  // namespace sornak::granite_nar
