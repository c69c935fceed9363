// Whisper's token choice: the timestamp rules as tables of logits rows, greedy choice, sampling
// and log-probabilities against a numpy reference driven by numpy's own Mersenne Twister, and the
// compression ratio.
#include "arch/whisper/token_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/numpy_ref.h"

namespace sornak::whisper {
namespace {

// Checks the timestamp rules, the token choice and the compression ratio, using rows small enough
// to work out by hand and numpy runs where random draws or zlib are involved. The rule tests pass
// a token history and a logits row through allowed_after, which shows the edited row as a string
// with one character per id. The choice tests read fixed rows, while the sampling test carries one
// generator through 40 random rows and compares the whole sequence with the reference. The tests
// share constants and helpers but no mutable state, so their order does not matter.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/whisper_sampling_ref.py";
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A small vocabulary laid out as the family's: text 0..9, eot 10, no_ts 11, timestamps 12..19.
constexpr int32_t kEot = 10, kNoTs = 11, kTsBegin = 12, kVocab = 20;

// Which ids stay possible after the rules; by default a row of zeros whose end of text outweighs
// the timestamps' total, so that only the grammar rules act.
std::string allowed_after(const std::vector<int32_t> & tokens, int32_t max_initial, std::vector<float> row = {}) {
    // The row is a copy, and the rules edit it in place, so a test can pass the same vector again
    // after changing one entry.
    if (row.empty()) {
        row.assign(kVocab, 0.0f);
        // Eight timestamps at 0 have a log-sum of ln(8), about 2.08, which stays below 5. With a
        // plain row of zeros the timestamps would outweigh the best text token and force a
        // timestamp in the cases that expect text.
        row[kEot] = 5.0f;
    }
    apply_timestamp_rules(row.data(), tokens, true, kNoTs, kTsBegin, kVocab, kEot, max_initial);
    std::string out;
    // The comparison is with exact minus infinity, so a logit that was merely lowered would still
    // show as x.
    for (float v : row) out += v == kNegInf ? '.' : 'x';
    return out;
}

// The limit counts from the first timestamp and is inclusive: 3 leaves ids 12 to 15, and -1 lifts
// it. After {3, 14} a second timestamp may repeat 14, but after {13, 3} the next one has to be
// larger than 13, so 14 is the first allowed. After {12, 3, 14, 14} every timestamp is suppressed
// and text or end of text must follow.
TEST(WhisperTimestampRules, KeepTimestampsWellFormed) {
    struct Case {
        const char * what;
        std::vector<int32_t> tokens;
        int32_t max_initial;
        // Each expected string is two joined literals, 11 characters for ids 0 to 10 and 9 for ids
        // 11 to 19. Both must keep their lengths, or each later character describes the wrong id.
        const char * allowed;  // ids 0..19: x possible, . suppressed
    };
    //                                                      text      eot nots ts
    const Case cases[] = {
        {"window start: timestamps only, up to the limit",
         {},
         3,
         "..........."
         ".xxxx...."},
        {"window start without a limit",
         {},
         -1,
         "..........."
         ".xxxxxxxx"},
        {"after a single timestamp: eot and timestamps from it on",
         {3, 14},
         -1,
         "..........x"
         "...xxxxxx"},
        {"after a pair: text and later timestamps",
         {12, 3, 14, 14},
         -1,
         "xxxxxxxxxxx"
         "........."},
        {"text after a timestamp: later timestamps only",
         {13, 3},
         -1,
         "xxxxxxxxxxx"
         "...xxxxxx"},
        {"first token a timestamp: treated as a pair",
         {13},
         -1,
         "xxxxxxxxxxx"
         "........."},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(allowed_after(c.tokens, c.max_initial), std::string(c.allowed));
    }
}

TEST(WhisperTimestampRules, TimestampMassOutweighingTheBestTextForcesATimestamp) {
    // At -10 the other ids add next to nothing to a sum, yet they are finite, so a dot in the
    // result can come from the rules alone.
    std::vector<float> row(kVocab, -10.0f);
    row[2] = 1.0f;                                                            // best text token
    for (int32_t id = kTsBegin + 2; id < kTsBegin + 5; ++id) row[id] = 0.5f;  // ln(3) + 0.5 > 1
    // No single timestamp beats the text here, 0.5 against 1; their log-sum of about 1.60 does.
    // Text and end of text are then both suppressed. The history {13, 3} allows ids from 14 on, so
    // the three raised ids 14, 15 and 16 all count.
    EXPECT_EQ(allowed_after({13, 3}, -1, row), std::string("..........."
                                                           "...xxxxxx"));
    row[2] = 2.0f;  // now above the timestamps' log-sum
    EXPECT_EQ(allowed_after({13, 3}, -1, row), std::string("xxxxxxxxxxx"
                                                           "...xxxxxx"));
}

TEST(WhisperTimestampRules, NothingWithoutTimestamps) {
    std::vector<float> row(kVocab, 0.5f);
    // An empty history with a limit of 0 would restrict the row heavily if timestamps were on, so
    // an unchanged row shows that the flag alone switches the rules off.
    apply_timestamp_rules(row.data(), {}, false, kNoTs, kTsBegin, kVocab, kEot, 0);
    EXPECT_EQ(row, std::vector<float>(kVocab, 0.5f));
}

TEST(WhisperTokenChoice, AllSuppressedRows) {
    // With no finite logit the softmax total is zero. The functions still have to return a defined
    // result: id 0 for a choice, and minus infinity rather than NaN for a log-probability.
    const std::vector<float> row(8, kNegInf);
    const GreedyChoice g = greedy_token(row.data(), 8);
    EXPECT_EQ(g.id, 0);
    EXPECT_EQ(g.logprob, kNegInf);
    std::mt19937 gen(1);
    std::vector<double> scratch;
    EXPECT_EQ(sample_token(row.data(), 8, gen, scratch, 0.7f), 0);
    EXPECT_EQ(token_logprob(row.data(), 8, 3, 0.7f), kNegInf);
    // Id 8 is one past the end of an 8-entry row and is answered like an impossible token.
    EXPECT_EQ(token_logprob(row.data(), 8, 8, 0.7f), kNegInf);
}

TEST(WhisperTokenChoice, GreedyTakesTheFirstLargest) {
    const std::vector<float> row = {0.0f, 2.0f, kNegInf, 2.0f, std::nanf("")};
    const GreedyChoice g = greedy_token(row.data(), 5);
    EXPECT_EQ(g.id, 1);
    // The total is e^0 + 2e^2, about 15.78, giving a log-probability near -0.76. Neither the
    // suppressed entry nor the NaN takes part; a NaN let into the sum would spoil the result.
    EXPECT_NEAR(g.logprob, 2.0 - std::log(1.0 + 2.0 * std::exp(2.0)), 1e-6);
    std::mt19937 gen(1);
    std::vector<double> scratch;
    // Temperature 0 gives the greedy id, with the same tie rule, where dividing the logits by it
    // would fail.
    EXPECT_EQ(sample_token(row.data(), 5, gen, scratch, 0.0f), 1);
}

TEST(WhisperTokenChoice, NoSpeechProbabilityAndLanguagePick) {
    const std::vector<float> row = {1.0f, kNegInf, 3.0f, 3.0f, std::log(2.0f)};
    const double total = std::exp(1.0) + 2.0 * std::exp(3.0) + 2.0;
    // The total is about 44.89, so id 4 with weight 2 has a probability near 0.045.
    EXPECT_NEAR(token_probability(row.data(), 5, 4), 2.0 / total, 1e-6);
    EXPECT_EQ(token_probability(row.data(), 5, 1), 0.0f);
    EXPECT_EQ(token_probability(row.data(), 5, 5), 0.0f);
    const std::vector<float> suppressed(4, kNegInf);
    // A fully suppressed row gives 0 and not the NaN of 0/0.
    EXPECT_EQ(token_probability(suppressed.data(), 4, 0), 0.0f);

    // The result is a position in the candidate list, not a token id: 1 stands for id 3 here. It
    // is -1 when no candidate lies inside the row.
    EXPECT_EQ(best_candidate(row.data(), 5, {0, 3, 2}), 1);   // ids 3 and 2 tie: the first listed
    EXPECT_EQ(best_candidate(row.data(), 5, {9, -1, 4}), 2);  // ids outside the row skipped
    EXPECT_EQ(best_candidate(row.data(), 5, {7}), -1);
    EXPECT_EQ(best_candidate(row.data(), 5, {}), -1);
}

// Rows of random logits with suppressed ids, drawn at several temperatures.
test::Array random_rows(int rows, int cols, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    test::Array a{{rows, cols}, {}};
    // Because 33 columns are not a multiple of 7, the suppressed ids move from row to row: 3, 10,
    // 17 and so on in row 0, but 5, 12, 19 in row 1.
    for (int i = 0; i < rows * cols; ++i) a.data.push_back(i % 7 == 3 ? kNegInf : normal(gen));
    return a;
}

TEST(WhisperTokenChoice, SamplingAndLogprobMatchTheReference) {
    const test::Array logits = random_rows(40, 33, 7);
    for (const float T : {0.2f, 0.6f, 1.0f}) {
        for (const uint32_t seed : {1u, 0x5733B17Eu}) {
            SCOPED_TRACE("T " + std::to_string(T) + " seed " + std::to_string(seed));
            // One generator serves the 40 rows in turn, so using one draw too many or too few in a
            // row would shift the ids of the rows after it.
            std::mt19937 gen(seed);
            std::vector<double> scratch;
            std::vector<float> ids, logprobs;
            for (int r = 0; r < 40; ++r) {
                const float * row = logits.data.data() + r * 33;
                const int32_t id = sample_token(row, 33, gen, scratch, T);
                ids.push_back(static_cast<float>(id));
                logprobs.push_back(token_logprob(row, 33, id, T));
            }
            test::Array seed_arr{{1}, {static_cast<float>(seed)}};
            // The script draws its own ids and scores those, so the log-probabilities can be
            // compared position by position once the ids agree.
            const auto out = test::run_numpy("ids = ref.sample(inputs['logits'], " + std::to_string(T) + ", " +
                                                 std::to_string(seed) +
                                                 ")\n"
                                                 "outputs['ids'] = ids\n"
                                                 "outputs['logprob'] = ref.logprob(inputs['logits'], ids, " +
                                                 std::to_string(T) + ")\n",
                                             {{"logits", logits}}, kRef);
            // Ids below 33 are exact as floats, so they are compared for equality; the
            // log-probabilities get a tolerance.
            EXPECT_EQ(ids, out.at("ids").data);
            test::expect_close(logprobs, out.at("logprob").data, 1e-5f, 1e-5f, "logprob");
        }
    }
}

TEST(WhisperCompressionRatio, MatchesTheReference) {
    // No ids gives 0 instead of a division by an empty stream's size.
    EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
    // Three ids pack into 6 bytes, which a zlib stream cannot shrink.
    const float tiny = compression_ratio({1, 2, 3}, 51865);
    EXPECT_GT(tiny, 0.0f);
    EXPECT_LT(tiny, 1.0f);
    std::vector<int32_t> repeated, varied;
    for (int i = 0; i < 120; ++i) repeated.push_back(100 + i % 4);
    // 7919 shares no factor with 51865, so the 120 ids are all different and give zlib little to
    // reuse, unlike the cycle of four above.
    for (int i = 0; i < 120; ++i) varied.push_back((i * 7919 + 13) % 51865);
    // The same ids are also run with other vocabulary sizes, 1 being smaller than the ids
    // themselves, and the ratio has to follow the reference there too.
    for (const auto & [ids, n_vocab] :
         {std::pair{repeated, 51865}, std::pair{varied, 51865}, std::pair{varied, 1}, std::pair{repeated, 300}}) {
        test::Array a{{static_cast<int64_t>(ids.size())}, {}};
        for (int32_t id : ids) a.data.push_back(static_cast<float>(id));
        const auto out = test::run_numpy(
            "outputs['r'] = np.array([ref.compression_ratio(inputs['ids'], " + std::to_string(n_vocab) + ")])\n",
            {{"ids", a}}, kRef);
        EXPECT_NEAR(compression_ratio(ids, n_vocab), out.at("r").data[0], 1e-5);
    }
    // The two inputs must fall on opposite sides of 2.4, so that the ratio tells a loop of four
    // tokens from varied output.
    EXPECT_GT(compression_ratio(repeated, 51865), 2.4f);
    EXPECT_LT(compression_ratio(varied, 51865), 2.4f);
}

}  // namespace
}  // namespace sornak::whisper
