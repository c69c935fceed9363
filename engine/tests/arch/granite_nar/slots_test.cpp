// The host steps of the run as exact tables: the first hypothesis from the window ids and masses,
// the slot sequence around it, and the collapse of slot predictions (from ids or full logits).
#include "arch/granite_nar/slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sornak::granite_nar {
namespace {

using Ids = std::vector<int32_t>;

TEST(GraniteNarSlots, HypothesisDropsBlanksRepeatsAndSilentWindows) {
    struct Case {
        const char * what;
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids want;
    };
    const std::vector<float> voiced(6, 0.5f);
    const Case cases[] = {
        {"blank 0 shifts the ids down by one", {0, 5, 5, 0, 5, 7}, voiced, 0, {4, 4, 6}},
        {"another blank keeps the ids", {0, 5, 5, 0, 5, 7}, voiced, 3, {0, 5, 0, 5, 7}},
        {"a silent window separates equal ids", {5, 5, 5}, {0.5f, 1e-9f, 0.5f}, 0, {4, 4}},
        {"a silent window counts as blank whatever its id", {5, 6, 7}, {1e-10f, 1e-9f, 0.0f}, 0, {}},
        {"just above silence is voiced", {5}, {2e-9f}, 0, {4}},
        {"nothing", {}, {}, 0, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Ids out = {99};
        ASSERT_TRUE(bpe_hypothesis(c.ids, c.masses, c.blank, &out));
        EXPECT_EQ(out, c.want);
    }
    Ids out;
    EXPECT_FALSE(bpe_hypothesis({1, 2}, {0.5f}, 0, &out));
}

TEST(GraniteNarSlots, SlotsInterleaveTheHypothesisWithFillers) {
    struct Case {
        Ids hypothesis;
        Ids want;
    };
    const int32_t f = 9;
    const Case cases[] = {
        {{}, {f, f, f, f, f, f, f, f}},
        {{4}, {f, 4, f, f, f, f, f, f}},
        {{1, 2, 3}, {f, 1, f, 2, f, 3, f, f}},
        {{1, 2, 3, 4}, {f, 1, f, 2, f, 3, f, 4, f}},
        {{5, 5, 6, 7, 8}, {f, 5, f, 5, f, 6, f, 7, f, 8, f}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.hypothesis.size());
        Ids out;
        interleave_pad_slots(c.hypothesis, f, &out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(GraniteNarSlots, PredictionsCollapseWithoutFillersAndRepeats) {
    struct Case {
        Ids predictions;
        Ids want;
    };
    const int32_t f = 9;
    const Case cases[] = {
        {{3, 3, f, 3}, {3, 3}}, {{f, 3, 3, 4}, {3, 4}}, {{f, f, f}, {}}, {{1, 2, 1, 2}, {1, 2, 1, 2}}, {{}, {}},
    };
    for (const Case & c : cases) {
        Ids out = {99};
        collapse_slots(c.predictions, f, &out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(GraniteNarSlots, FullLogitsCollapseByTheirFirstLargest) {
    const float inf = INFINITY;
    // Four slots of four logits: a clear winner, a tie (the first wins), the filler, a repeat.
    const std::vector<float> logits = {0, 5, 1, 2, 3, 1, 3, -inf, 0, 0, 0, 7, 1, 5, 1, 2};
    Ids out;
    argmax_collapse(logits.data(), 4, 4, 3, &out);
    EXPECT_EQ(out, (Ids{1, 0, 1}));
    argmax_collapse(logits.data(), 4, 4, 1, &out);
    EXPECT_EQ(out, (Ids{0, 3}));
    // Below two classes every prediction is 0.
    argmax_collapse(logits.data(), 1, 3, 5, &out);
    EXPECT_EQ(out, Ids{0});
}

}  // namespace
}  // namespace sornak::granite_nar
