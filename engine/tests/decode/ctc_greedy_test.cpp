// The core's greedy CTC path: collapse, blanks, never-emitted ids, ties and frames, the softmax
// confidences and the log-softmax against numpy.
#include "decode/ctc_greedy.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

constexpr int kClasses = 8;

// One row per frame whose arg-max is the given class (a second class close behind).
std::vector<float> rows_for(const std::vector<int> & argmax) {
    std::vector<float> logits;
    for (size_t t = 0; t < argmax.size(); ++t) {
        std::vector<float> row(kClasses, -1.0f);
        row[static_cast<size_t>(argmax[t])] = 2.0f;
        // The runner-up wraps round: class 7's is class 0, so the index stays inside the row.
        row[static_cast<size_t>((argmax[t] + 1) % kClasses)] = 1.5f;
        logits.insert(logits.end(), row.begin(), row.end());
    }
    return logits;
}

// Each emission carries the frame its run begins at. In {5, 5, 0, 5, 2, 7} with blank 0, frame 0
// emits 5, frame 1 only repeats it, the blank at frame 2 ends the run, and frame 3 emits 5 again,
// which gives frames 0, 3, 4, 5.
TEST(CtcGreedyPath, CollapsesRepeatsAndDropsBlanks) {
    struct Case {
        const char * what;
        std::vector<int> argmax;
        int blank;
        // Ids dropped from the output that still count as classes when repeats are collapsed: with
        // 2 listed here, {4, 2, 4} yields two 4s, at frames 0 and 2, not one.
        std::vector<int32_t> never;
        std::vector<int32_t> ids;
        std::vector<int32_t> frames;
    };
    const std::vector<Case> cases = {
        {"a blank between equal ids makes a second token", {5, 5, 0, 5, 2, 7}, 0, {}, {5, 5, 2, 7}, {0, 3, 4, 5}},
        {"a never-emitted id still ends a repeat", {5, 5, 0, 5, 2, 7}, 0, {1, 2, 3}, {5, 5, 7}, {0, 3, 5}},
        {"a never-emitted id between equal ids", {4, 2, 4}, 0, {2}, {4, 4}, {0, 2}},
        {"another blank id", {7, 7, 0, 0, 7, 3}, 7, {}, {0, 3}, {2, 5}},
        {"only blanks", {0, 0, 0}, 0, {}, {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> logits = rows_for(c.argmax);
        CtcGreedyOptions options;
        options.blank = c.blank;
        options.never_emitted = c.never;
        // A leftover entry, so the comparison fails if the path appends to the caller's list
        // instead of replacing it.
        std::vector<CtcEmission> out = {{9, 9, 9.0f}};
        ctc_greedy_path(logits.data(), kClasses, static_cast<int>(c.argmax.size()), options, &out);
        std::vector<int32_t> ids, frames;
        for (const CtcEmission & e : out) {
            ids.push_back(e.id);
            frames.push_back(e.frame);
            // Confidences were not asked for, so the field must be exactly zero.
            EXPECT_EQ(e.confidence, 0.0f);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(CtcGreedyPath, TiesGoToTheFirstClassAndTinyInputsToZero) {
    const std::vector<float> tie = {0.0f, 3.0f, 1.0f, 3.0f};
    // Classes 1 and 3 both score 3; the lower index wins.
    EXPECT_EQ(argmax_first(tie.data(), 4), 1);
    const float one = 5.0f;
    EXPECT_EQ(argmax_first(&one, 1), 0);
    const float flat[] = {3.0f, 3.0f, 3.0f};
    EXPECT_EQ(argmax_first(flat, 3), 0);
    // Seeded again: a call with null logits must still empty the list, even though it names three
    // frames.
    std::vector<CtcEmission> out = {{1, 1, 1.0f}};
    CtcGreedyOptions options;
    ctc_greedy_path(nullptr, 4, 3, options, &out);
    EXPECT_TRUE(out.empty());
    ctc_greedy_path(tie.data(), 4, 0, options, &out);
    EXPECT_TRUE(out.empty());
}

TEST(CtcGreedyPath, ConfidencesAreTheSoftmaxOfTheTokensFrame) {
    const int frames = 6;
    std::vector<float> logits = random_values(static_cast<size_t>(frames * kClasses), 11, 4.0f);
    // With the blank out of the running, frame 0 must begin a token, so the list checked below
    // cannot be empty.
    for (int t = 0; t < frames; ++t) logits[static_cast<size_t>(t * kClasses + 0)] = -9.0f;  // no blank wins
    CtcGreedyOptions options;
    options.blank = 0;
    options.confidences = true;
    std::vector<CtcEmission> out;
    ctc_greedy_path(logits.data(), kClasses, frames, options, &out);
    ASSERT_FALSE(out.empty());
    // The reference works in double and subtracts each row's maximum first, so the largest
    // exponent is 0 and exp cannot overflow. A row's highest probability is that of its arg-max
    // class, which is the class the path emits.
    const auto ref = run_numpy(R"(
z = inputs['logits'].astype(np.float64)
p = np.exp(z - z.max(1, keepdims=True))
p /= p.sum(1, keepdims=True)
outputs['top'] = p.max(1)
)",
                               {{"logits", {{frames, kClasses}, logits}}});
    for (const CtcEmission & e : out) {
        SCOPED_TRACE(e.frame);
        // Looked up by the emission's frame, not its place in the list: collapsed repeats leave
        // fewer emissions than frames, and a run's confidence is that of its first frame.
        EXPECT_NEAR(e.confidence, ref.at("top").data[static_cast<size_t>(e.frame)], 1e-6);
    }
}

TEST(CtcGreedyPath, OneHotRunsKeepTheFrameEachBegins) {
    // Here the blank is the last of four classes, so class 0 is an ordinary token.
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
        std::vector<float> scores(c.classes.size() * 4, 0.0f);
        // Rows are four scores wide: in the first case the blank at frame 2 sets element 2 * 4 + 3
        // = 11.
        for (size_t t = 0; t < c.classes.size(); ++t) scores[t * 4 + static_cast<size_t>(c.classes[t])] = 1.0f;
        CtcGreedyOptions options;
        options.blank = blank;
        std::vector<CtcEmission> out;
        ctc_greedy_path(scores.data(), 4, static_cast<int>(c.classes.size()), options, &out);
        std::vector<int32_t> ids, frames;
        for (const CtcEmission & e : out) {
            ids.push_back(e.id);
            frames.push_back(e.frame);
        }
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

TEST(CtcGreedyPath, LogSoftmaxMatchesNumpy) {
    std::vector<float> x = random_values(3 * 7, 5, 20.0f);
    const auto ref = run_numpy(
        "x = inputs['x'].astype(np.float64)\n"
        "m = x.max(axis=1, keepdims=True)\n"
        "outputs['y'] = x - m - np.log(np.exp(x - m).sum(axis=1, keepdims=True))",
        {{"x", {{3, 7}, x}}});
    // Works in place, so the reference above has to be taken from x before this call overwrites
    // it.
    log_softmax_rows(x.data(), 3, 7);
    expect_close(x, ref.at("y").data, 1e-5f);
}

}  // namespace
}  // namespace sornak::test
