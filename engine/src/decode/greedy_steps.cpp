/*
 * Extends a token list step by step, feeding back its last entry until a stop applies; the list
 * must not be empty on entry.
 */
#include "decode/greedy_steps.h"

#include "core/log.h"
#include "decode/repetition_guard.h"

namespace sornak {

sornak_status greedy_steps(SessionCore & session, const GreedyStep & step, int32_t start, int32_t limit, int32_t budget,
                           int32_t eos, const char * label, std::vector<int32_t> & tokens, GreedyOutcome * outcome) {
    *outcome = GreedyOutcome{};
    // Counts the list length that the step will reach, given one token on entry: with budget = 3,
    // the steps for i = 2 and 3 run at start and start + 1.
    for (int32_t i = 2;; ++i) {
        const int32_t position = start + i - 2;
        if (session.abort_requested()) return SORNAK_STATUS_ABORTED;
        if (position >= limit) {
            outcome->at_limit = true;
            return SORNAK_STATUS_OK;
        }
        int32_t next = -1;
        if (const sornak_status st = step(tokens.back(), position, &next); st != SORNAK_STATUS_OK) return st;
        if (next == eos) {
            outcome->ended = true;
            return SORNAK_STATUS_OK;
        }
        tokens.push_back(next);
        if (stop_on_repetition(tokens, label, kLogWarning)) {
            outcome->repetition = true;
            return SORNAK_STATUS_OK;
        }
        // The budget stop sets no flag, so an outcome with all three false means that the budget
        // ended a successful run.
        if (i >= budget) return SORNAK_STATUS_OK;
    }
}

}  // namespace sornak
