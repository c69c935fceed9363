/*
 * Finds a block of tokens repeated at the end of a decoder's output and cuts the output back to
 * one copy. One search serves both entry points, which differ in thresholds: a strict shape for
 * stopping a running decode, a looser one for cleaning up after the budget ran out.
 */
#include "decode/repetition_guard.h"

#include <algorithm>

#include "core/log.h"
#include "core/switches.h"

namespace sornak {

namespace {

// The required tail is span_per_block times the block length, clamped to span_min … span_max,
// rounded up to whole blocks and raised to at least min_repeats copies.
struct GuardShape {
    int max_block;
    int span_per_block, span_min, span_max;
    int min_repeats;
};

// A 1-token block needs 64 copies, a 10-token block 8, and a 128-token block 4, where the minimum
// outweighs the 192-token span.
constexpr GuardShape kStop{128, 8, 64, 192, 4};
// Here a 1-token block needs 32 copies and a 10-token block 4, since 32 tokens round up to 40.
constexpr GuardShape kTrim{256, 3, 32, 768, 3};

bool guard_disabled() {
    static const bool disabled = env_truthy("SORNAK_NO_REPETITION_GUARD");
    return disabled;
}

// Nothing is bounds-checked; both ranges must lie inside `t`.
bool blocks_equal(const std::vector<int32_t> & t, size_t a, size_t b, size_t len) {
    return std::equal(t.begin() + static_cast<std::ptrdiff_t>(a), t.begin() + static_cast<std::ptrdiff_t>(a + len),
                      t.begin() + static_cast<std::ptrdiff_t>(b));
}

// The shortest block length whose repeats fill the required tail, with the length the output keeps
// (one copy of the block; earlier identical copies go too). 0 when nothing repeats.
int repeating_block(const std::vector<int32_t> & t, const GuardShape & g, size_t * keep) {
    const size_t n = t.size();
    // Going from short to long reports the basic period: a tail of "a b a b" is a 2-token block,
    // not a 4-token one.
    for (int l = 1; l <= g.max_block; ++l) {
        const size_t len = static_cast<size_t>(l);
        const int span = std::clamp(g.span_per_block * l, g.span_min, g.span_max);
        const size_t need = len * static_cast<size_t>(std::max((span + l - 1) / l, g.min_repeats));
        if (n < need) continue;
        bool periodic = true;
        // If each token equals the one `len` before it, the whole tail has period `len`. Starting
        // from the end lets ordinary output fail after few comparisons.
        for (size_t j = n; j-- > n - need + len;) {
            if (t[j] != t[j - len]) {
                periodic = false;
                break;
            }
        }
        if (!periodic) continue;
        // The cut goes on past the required tail, in whole blocks. Five other tokens followed by
        // 70 copies of one token keep 6.
        size_t k = n;
        while (k >= 2 * len && blocks_equal(t, k - len, k - 2 * len, len)) k -= len;
        *keep = k;
        return l;
    }
    return 0;
}

}  // namespace

bool stop_on_repetition(std::vector<int32_t> & tokens, const char * label, int level) {
    if (guard_disabled()) return false;
    size_t keep = 0;
    const int block = repeating_block(tokens, kStop, &keep);
    if (block == 0) return false;
    tokens.resize(keep);
    log_message(level,
                "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
                "kept). The transcript may be incomplete.",
                label, block, static_cast<int>(keep));
    return true;
}

// This catches loops too short for the stop guard, such as 40 copies of one token.
void trim_repetition_at_budget(std::vector<int32_t> & tokens, const char * label, int level) {
    if (guard_disabled()) return;
    size_t keep = 0;
    const int block = repeating_block(tokens, kTrim, &keep);
    if (block == 0) return;
    const int dropped = static_cast<int>(tokens.size() - keep);
    tokens.resize(keep);
    log_message(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", label, dropped, block);
}

}  // namespace sornak
