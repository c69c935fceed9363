/*
 * Drives the greedy decode loop with a scripted step in place of a model, so each way of stopping
 * can be set up exactly. A Script hands out a step that returns its listed tokens in turn and
 * notes the positions it is called with. The tests then compare the kept tokens, the number of
 * steps and the outcome flags. A failed step or an abort must leave the tokens gathered before it
 * in place.
 */
#include "decode/greedy_steps.h"

#include <gtest/gtest.h>

#include <vector>

namespace sornak {
namespace {

constexpr int32_t kEos = 0;

// A step that answers from a script (the last entry once it runs out) and records the positions.
struct Script {
    std::vector<int32_t> answers;
    std::vector<int32_t> positions;
    sornak_status fail_at = SORNAK_STATUS_OK;

    // The step holds a pointer to this Script, so the Script must stay in place while the step is
    // in use.
    GreedyStep step() {
        return [this](int32_t, int32_t position, int32_t * next) {
            positions.push_back(position);
            if (fail_at != SORNAK_STATUS_OK && positions.size() == 2) return fail_at;
            *next = answers[std::min(positions.size(), answers.size()) - 1];
            return SORNAK_STATUS_OK;
        };
    }
};

// Each way the loop ends, the tokens it keeps and the positions it fed.
TEST(GreedySteps, EndsAtTheEndTokenTheLimitTheBudgetOrARepeat) {
    struct Case {
        const char * what;
        std::vector<int32_t> answers;
        int32_t limit;
        int32_t budget;
        std::vector<int32_t> tokens;
        int32_t steps;
        bool ended, at_limit, repetition;
    };
    // Budget 3 counts the token 4 already in the list, so two steps fill it; limit 13 allows
    // positions 10, 11 and 12. The repeated 9 stops the loop after 64 steps and is cut to one
    // copy.
    const Case cases[] = {
        {"end token", {5, 6, kEos}, 100, 50, {4, 5, 6}, 3, true, false, false},
        {"limit", {5, 6, 7, 8}, 13, 50, {4, 5, 6, 7}, 3, false, true, false},
        {"budget", {5, 6, 7, 8}, 100, 3, {4, 5, 6}, 2, false, false, false},
        {"repeat", {9}, 1000, 500, {4, 9}, 64, false, false, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SessionCore session;
        Script script{c.answers, {}};
        std::vector<int32_t> tokens = {4};
        GreedyOutcome outcome;
        EXPECT_EQ(greedy_steps(session, script.step(), 10, c.limit, c.budget, kEos, "test", tokens, &outcome),
                  SORNAK_STATUS_OK);
        EXPECT_EQ(tokens, c.tokens);
        ASSERT_EQ(static_cast<int32_t>(script.positions.size()), c.steps);
        EXPECT_EQ(script.positions.front(), 10);
        EXPECT_EQ(outcome.ended, c.ended);
        EXPECT_EQ(outcome.at_limit, c.at_limit);
        EXPECT_EQ(outcome.repetition, c.repetition);
    }
}

TEST(GreedySteps, AbortAndStepFailuresKeepTheTokensSoFar) {
    SessionCore session;
    Script failing{{5, 6}, {}, SORNAK_STATUS_BACKEND_ERROR};
    std::vector<int32_t> tokens = {4};
    GreedyOutcome outcome;
    EXPECT_EQ(greedy_steps(session, failing.step(), 10, 100, 50, kEos, "test", tokens, &outcome),
              SORNAK_STATUS_BACKEND_ERROR);
    EXPECT_EQ(tokens, (std::vector<int32_t>{4, 5}));

    // Static so that the lambda can use it without a capture; set to zero here because it outlives
    // a single run of the test.
    static int calls;
    calls = 0;
    session.abort_callback = [](void *) { return ++calls >= 3 ? 1 : 0; };
    Script script{{5, 6, 7}, {}};
    tokens = {4};
    EXPECT_EQ(greedy_steps(session, script.step(), 10, 100, 50, kEos, "test", tokens, &outcome), SORNAK_STATUS_ABORTED);
    EXPECT_EQ(tokens, (std::vector<int32_t>{4, 5, 6}));
    EXPECT_EQ(session.aborted, 1);
}

}  // namespace
}  // namespace sornak
