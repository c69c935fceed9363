// medasr's greedy CTC decoding and the result it makes: the never-emitted ids, the blank that
// resets the previous id, token times from the encoder frame, the stored pieces and the
// leading-space rule of the transcript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/medasr/ctc.h"
#include "arch/medasr/model.h"
#include "support/loaded_model.h"
#include "support/medasr_fixture.h"

namespace sornak::medasr {
namespace {

// Drives the greedy decoder over one-hot logits with known winners, then hands fixed ids and
// frames to set_result and reads the session back. Each frame has nine classes, so ids run from 0
// to 8.
constexpr int kClasses = 9;

// Frame t starts at t * kClasses: {5, 0} gives 18 floats with ones at 5 and 9. The ids must lie in
// [0, kClasses), because the index is not checked.
std::vector<float> logits_for(const std::vector<int> & argmax) {
    std::vector<float> logits;
    for (const int k : argmax) {
        std::vector<float> row(kClasses, 0.0f);
        row[static_cast<size_t>(k)] = 1.0f;
        logits.insert(logits.end(), row.begin(), row.end());
    }
    return logits;
}

TEST(MedAsrCtc, GreedyPathTable) {
    struct Case {
        const char * what;
        std::vector<int> argmax;
        int blank;
        std::vector<int32_t> ids, frames;
    };
    // In the third case the 3 at frame 1 is dropped but becomes the previous id, so the 6 at frame
    // 2 is emitted again and the one at frame 3 is a repeat. With blank 8, id 0 is an ordinary id
    // and is emitted.
    const std::vector<Case> cases = {
        {"the 2 is dropped and still counts as the previous id", {5, 5, 0, 5, 2, 7}, 0, {5, 5, 7}, {0, 3, 5}},
        {"ids 1 to 3 are never emitted", {1, 2, 3, 3, 1}, 0, {}, {}},
        {"a never-emitted id splits a repeat", {6, 3, 6, 6}, 0, {6, 6}, {0, 2}},
        {"a blank resets the previous id", {4, 0, 4, 0, 0, 4, 8}, 0, {4, 4, 4, 8}, {0, 2, 5, 6}},
        {"a blank other than 0", {8, 8, 0, 4, 4, 0}, 8, {0, 4, 0}, {2, 3, 5}},
        {"all blank", {0, 0}, 0, {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> logits = logits_for(c.argmax);
        // Old content in both vectors makes the comparison fail if the decoder appends instead of
        // replacing.
        std::vector<int32_t> ids = {99}, frames = {99};
        ctc_greedy(logits.data(), kClasses, static_cast<int>(c.argmax.size()), c.blank, &ids, &frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(MedAsrCtc, TheFirstOfEqualMaximaWins) {
    const std::vector<float> row = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 2.0f, 0.0f, 0.0f};
    std::vector<int32_t> ids, frames;
    ctc_greedy(row.data(), kClasses, 1, 0, &ids, &frames);
    EXPECT_EQ(ids, std::vector<int32_t>{4});
}

TEST(MedAsrCtc, LeadingSpaceRule) {
    struct Case {
        const char * raw;
        const char * text;
    };
    // At most one leading space goes, so two leave one, and a tab stays.
    for (const Case c : {Case{" hello", "hello"}, Case{"  hello", " hello"}, Case{"hello", "hello"}, Case{"", ""},
                         Case{" ", ""}, Case{"\thello", "\thello"}}) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(strip_leading_space(c.raw), c.text);
    }
}

TEST(MedAsrCtc, ResultHoldsPiecesAndFrameTimes) {
    test::MedAsrFixture f;
    // The bytes E2 96 81 are U+2581, the word-boundary mark, which raw_text shows as a space while
    // each token keeps its stored piece.
    f.words = {"\xE2\x96\x81hello", "\xE2\x96\x81\xE2\x96\x81x", "ing"};  // ids 4, 5, 6
    const auto l = test::load_written<MedAsrModel>([&](test::GgufWriter & w) { f.fill(w); }, "medasr.gguf");
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    struct Case {
        std::vector<int32_t> ids, frames;
        const char * raw;
        const char * text;
    };
    for (const Case & c : {Case{{4, 6}, {12, 13}, " helloing", "helloing"},
                           Case{{5, 4}, {0, 7}, "  x hello", " x hello"}, Case{{}, {}, "", ""}}) {
        SCOPED_TRACE(c.raw);
        MedAsrSession s;
        // Two leftover words show that set_result clears an earlier result.
        s.words.resize(2);
        set_result(s, l.m().vocab, c.ids, c.frames);
        EXPECT_EQ(s.raw_text, c.raw);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.has_result, 1);
        EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN);
        EXPECT_TRUE(s.words.empty());
        EXPECT_TRUE(s.segments.empty());
        ASSERT_EQ(s.tokens.size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const TokenEntry & t = s.tokens[i];
            EXPECT_EQ(t.id, c.ids[i]);
            EXPECT_EQ(t.text, l.m().vocab.piece(c.ids[i]));
            // A token spans exactly one 40 ms encoder frame: frame 13 gives 520 to 560.
            EXPECT_EQ(t.t0_ms, 40 * c.frames[i]);
            EXPECT_EQ(t.t1_ms, 40 * c.frames[i] + 40);
            EXPECT_EQ(t.confidence, 0.0f);
            EXPECT_EQ(t.segment, 0);
            EXPECT_EQ(t.word, -1);
        }
    }
    MedAsrSession s;
    set_result(s, l.m().vocab, {4}, {12});
    EXPECT_EQ(s.tokens[0].t0_ms, 480);
    EXPECT_EQ(s.tokens[0].t1_ms, 520);
    EXPECT_EQ(s.tokens[0].text, "\xE2\x96\x81hello");
}

}  // namespace
}  // namespace sornak::medasr
