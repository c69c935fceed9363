// Greedy CTC: arg-max ties, the log-softmax against numpy, and the collapse rule with the frame
// each token begins at.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decode/ctc_greedy.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Rows of one-hot scores for the given arg-max classes.
std::vector<float> one_hot_rows(const std::vector<int> & classes, int n_classes) {
    std::vector<float> s(classes.size() * static_cast<size_t>(n_classes), 0.0f);
    for (size_t t = 0; t < classes.size(); ++t)
        s[t * static_cast<size_t>(n_classes) + static_cast<size_t>(classes[t])] = 1.0f;
    return s;
}

TEST(CtcGreedyTest, ArgmaxTakesTheLowestOfEqualValues) {
    const float v[] = {0.5f, 2.0f, -1.0f, 2.0f};
    EXPECT_EQ(argmax_first(v, 4), 1);
    EXPECT_EQ(argmax_first(v, 1), 0);
    const float flat[] = {3.0f, 3.0f, 3.0f};
    EXPECT_EQ(argmax_first(flat, 3), 0);
}

TEST(CtcGreedyTest, LogSoftmaxMatchesNumpy) {
    std::vector<float> x = random_values(3 * 7, 5, 20.0f);
    const auto ref = run_numpy(
        "x = inputs['x'].astype(np.float64)\n"
        "m = x.max(axis=1, keepdims=True)\n"
        "outputs['y'] = x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))",
        {{"x", {{3, 7}, x}}});
    log_softmax_rows(x.data(), 3, 7);
    expect_close(x, ref.at("y").data, 1e-5f);
}

TEST(CtcGreedyTest, CollapseKeepsRunsSeparatedByBlanks) {
    const int a = 0, b = 1, blank = 3;
    struct Case {
        const char * name;
        std::vector<int> classes;
        std::vector<int32_t> ids, frames;
    };
    const Case cases[] = {
        {"repeat after a blank", {a, a, blank, a, b, b}, {a, a, b}, {0, 3, 4}},
        {"all blank", {blank, blank, blank}, {}, {}},
        {"one long run", {b, b, b, b}, {b}, {0}},
        {"leading blanks", {blank, blank, a, blank, blank, a}, {a, a}, {2, 5}},
        {"no frames", {}, {}, {}},
    };
    for (const Case & c : cases) {
        const std::vector<float> scores = one_hot_rows(c.classes, 4);
        std::vector<int32_t> ids, frames;
        ctc_greedy_collapse(scores.data(), static_cast<int64_t>(c.classes.size()), 4, blank, &ids, &frames);
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

}  // namespace
}  // namespace sornak::test
