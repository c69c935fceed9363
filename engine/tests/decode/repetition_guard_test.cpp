// The repetition guards on designed token sequences: where the stop fires for each block length,
// what it keeps, the trim at the budget, the shortest period, and the switch that turns both off.
#include "decode/repetition_guard.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <string>
#include <vector>

#include "core/log.h"
#include "support/isolated.h"
#include "support/log_capture.h"

namespace sornak {
namespace {

using Tokens = std::vector<int32_t>;

// `copies` copies of the block 1000, 1001, …, 1000 + length − 1 after the prefix.
Tokens repeated(const Tokens & prefix, int length, int copies) {
    Tokens t = prefix;
    for (int c = 0; c < copies; ++c)
        for (int i = 0; i < length; ++i) t.push_back(1000 + i);
    return t;
}

// Appends one token at a time, as a decoder does, and returns the output length at which the
// guard fired (0 when it never did); `out` is what the guard left.
size_t fire_point(const Tokens & stream, Tokens * out) {
    out->clear();
    for (int32_t t : stream) {
        out->push_back(t);
        const size_t at = out->size();
        if (stop_on_repetition(*out, "test run", kLogWarning)) return at;
    }
    return 0;
}

struct StopCase {
    const char * what;
    Tokens prefix;
    int block;
    int copies;       // fed token by token
    size_t fires_at;  // output length when it fires; 0: never
    size_t kept;      // tokens left after it fired
};

TEST(RepetitionGuardTest, StopFiresAfterTheRequiredTailAndKeepsOneCopy) {
    const Tokens text{5, 6, 7};
    const StopCase cases[] = {
        {"63 copies of one token", {}, 1, 63, 0, 0},
        {"64 copies of one token", {}, 1, 64, 64, 1},
        {"one token after text", text, 1, 70, 3 + 64, 3 + 1},
        {"2-token block: 32 copies", {}, 2, 40, 64, 2},
        {"2-token block after text", text, 2, 40, 3 + 64, 3 + 2},
        {"10-token block: 8 copies", {}, 10, 9, 80, 10},
        {"50-token block: 4 copies", {}, 50, 5, 200, 50},
        {"128-token block: 4 copies", {}, 128, 5, 512, 128},
        {"129-token block never", {}, 129, 8, 0, 0},
    };
    for (const auto & c : cases) {
        Tokens out;
        EXPECT_EQ(fire_point(repeated(c.prefix, c.block, c.copies), &out), c.fires_at) << c.what;
        if (c.fires_at == 0) continue;
        EXPECT_EQ(out.size(), c.kept) << c.what;
        EXPECT_EQ(out, repeated(c.prefix, c.block, 1)) << c.what;
    }
}

TEST(RepetitionGuardTest, StopNamesTheBlockAndTheKeptCount) {
    test::LogCapture log;
    Tokens out;
    ASSERT_EQ(fire_point(repeated({5, 6, 7}, 1, 64), &out), 67u);
    EXPECT_TRUE(
        log.contains("test run: output began repeating a 1-token block; decode stopped with the repeats "
                     "dropped (4 tokens kept). The transcript may be incomplete."));
}

TEST(RepetitionGuardTest, ShortestPeriodWins) {
    // Periodic with period 2, hence also with period 4: reported and cut as a 2-token block.
    test::LogCapture log;
    Tokens t = repeated({}, 2, 32);
    ASSERT_TRUE(stop_on_repetition(t, "p", kLogWarning));
    EXPECT_EQ(t, repeated({}, 2, 1));
    EXPECT_TRUE(log.contains("repeating a 2-token block"));
    // A non-periodic tail leaves everything alone.
    Tokens varied;
    for (int i = 0; i < 300; ++i) varied.push_back(i % 7 == 0 ? i : i % 3);
    const Tokens before = varied;
    EXPECT_FALSE(stop_on_repetition(varied, "p", kLogWarning));
    EXPECT_EQ(varied, before);
}

TEST(RepetitionGuardTest, BudgetTrimCutsRepeatingTails) {
    struct Case {
        const char * what;
        Tokens in;
        Tokens out;
        const char * line;  // null: nothing logged
    };
    const Tokens text{5, 6, 7};
    const Case cases[] = {
        {"1-token loop of 32", repeated({}, 1, 32), repeated({}, 1, 1),
         "trim: dropped 31 tokens of a repeating 1-token block at the budget stop"},
        {"31 copies are too few", repeated({}, 1, 31), repeated({}, 1, 31), nullptr},
        {"text then 3 copies of 40 tokens", repeated(text, 40, 3), repeated(text, 40, 1),
         "trim: dropped 80 tokens of a repeating 40-token block"},
        {"256-token block, 3 copies", repeated({}, 256, 3), repeated({}, 256, 1), "repeating 256-token block"},
        {"300-token block never", repeated({}, 300, 4), repeated({}, 300, 4), nullptr},
        {"empty", {}, {}, nullptr},
    };
    for (const auto & c : cases) {
        test::LogCapture log;
        Tokens t = c.in;
        trim_repetition_at_budget(t, "trim", kLogWarning);
        EXPECT_EQ(t, c.out) << c.what;
        if (c.line)
            EXPECT_TRUE(log.contains(c.line)) << c.what;
        else
            EXPECT_TRUE(log.lines.empty()) << c.what;
    }
}

// Run by the test below in a fresh process, where the switch has not been read yet: exits 1 when
// both guards acted, 0 when neither did.
TEST(RepetitionGuardSwitch, DISABLED_Probe) {
    Tokens stop = repeated({}, 1, 64), trim = repeated({}, 1, 40);
    const bool stopped = stop_on_repetition(stop, "s", kLogWarning);
    trim_repetition_at_budget(trim, "t", kLogWarning);
    if (stopped && stop.size() == 1 && trim.size() == 1) std::_Exit(1);
    if (!stopped && stop.size() == 64 && trim.size() == 40) std::_Exit(0);
    std::_Exit(2);
}

TEST(RepetitionGuardTest, SwitchTurnsBothGuardsOff) {
    struct Case {
        const char * value;
        int exit_code;  // 1: guards on
    };
    for (const Case c : {Case{"1", 0}, Case{"yes", 0}, Case{"0", 1}, Case{"", 1}}) {
        const auto r = test::run_test_afresh({{"SORNAK_NO_REPETITION_GUARD", std::string(c.value)}},
                                             "RepetitionGuardSwitch.DISABLED_Probe");
        EXPECT_EQ(r.exit_code, c.exit_code) << "SORNAK_NO_REPETITION_GUARD=" << c.value << "\n" << r.output;
    }
}

}  // namespace
}  // namespace sornak
