// Cutting a decoded whisper window into timed segments (the advance of the window position
// included) and the texts made from its tokens.
#include "arch/whisper/segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sornak::whisper {
namespace {

// Text pieces 0..25 are the letters, 26 a space; timestamps from 30 to 229.
constexpr int32_t kTsBegin = 30, kVocab = 230;
// The window and the advance are counted in frames of 10 ms, so this is 30 s, while offsets and
// segment times are in milliseconds. One timestamp step is 20 ms, or 2 frames.
constexpr int32_t kWindow = 3000;

// Ids 27 to 229 share one filler text, so a timestamp that slipped into a segment's text would be
// seen there.
Tokenizer letters() {
    std::vector<std::string> pieces;
    for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
    pieces.emplace_back(" ");
    while (pieces.size() < static_cast<size_t>(kVocab)) pieces.emplace_back("<|x|>");
    const int32_t special[4] = {-1, -1, -1, -1};
    Tokenizer tok;
    EXPECT_EQ(tok.set_raw_vocab(std::move(pieces), special), SORNAK_STATUS_OK);
    return tok;
}

int32_t ts(int32_t k) { return kTsBegin + k; }
int32_t ch(char c) { return c - 'a'; }

struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg &) const = default;
};

std::vector<Seg> segs(const SegmentSplit & s) {
    std::vector<Seg> out;
    for (const auto & e : s.segments) {
        // The split fills in neither words, tokens nor speaker, so these five fields are checked
        // here together and left out of Seg.
        EXPECT_EQ(e.first_word + e.n_words + e.first_token + e.n_tokens + e.speaker, 0);
        out.push_back({e.text, e.t0_ms, e.t1_ms});
    }
    return out;
}

TEST(WhisperSegments, SplitTable) {
    struct Case {
        const char * what;
        std::vector<int32_t> tokens;
        // Start of the window in milliseconds, added to each time: with offset 5000, ts(0) and
        // ts(100) give 5000 and 7000.
        int64_t offset;
        std::vector<Seg> segments;
        // Ranges are listed even when their text is empty and gives no segment: ts(0), ts(10),
        // ts(10), "c", ts(20) is cut into sizes 1, 1 and 3 but yields only "c".
        std::vector<size_t> range_sizes;
        int32_t advance;
    };
    // Two timestamps in a row end one segment and start the next: the pair at ts(60) cuts at 60 ×
    // 20 = 1200 ms. A lone final timestamp closes the last segment and the window advances in
    // full. When text follows instead, the advance stops at the pair, 60 × 2 = 120 frames. An end
    // earlier than its start is raised to it, as in 1000 to 1000.
    const std::vector<Case> cases = {
        {"two segments ending on a single timestamp",
         {ts(0), ch('h'), ts(60), ts(60), ch('w'), ts(125)},
         0,
         {{"h", 0, 1200}, {"w", 1200, 2500}},
         {3, 3},
         kWindow},
        {"ending on text: the cut-off segment is decoded again",
         {ts(0), ch('h'), ts(60), ts(60), ch('w'), ts(125), ch('x')},
         0,
         {{"h", 0, 1200}},
         {4},
         120},
        {"no pair, a final timestamp", {ts(0), ch('a'), ch('b'), ts(100)}, 5000, {{"ab", 5000, 7000}}, {4}, kWindow},
        {"no timestamp at all: half a window", {ch('a'), 26, ch('b')}, 1000, {{"a b", 1000, 31000}}, {3}, kWindow},
        {"a closing timestamp before its opening one",
         {ts(50), ch('a'), ts(40), ts(70), ch('b'), ts(80)},
         0,
         {{"a", 1000, 1000}, {"b", 1400, 1600}},
         {3, 3},
         kWindow},
        {"a segment without text keeps its range",
         {ts(0), ts(10), ts(10), ch('c'), ts(20)},
         0,
         {{"c", 200, 400}},
         {1, 1, 3},
         kWindow},
        {"nothing", {}, 0, {}, {}, kWindow},
    };
    const Tokenizer tok = letters();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const SegmentSplit s = split_segments(c.tokens, tok, c.offset, kWindow, true, kTsBegin, kVocab);
        EXPECT_EQ(segs(s), c.segments);
        std::vector<size_t> sizes;
        for (const auto & r : s.token_ranges) sizes.push_back(r.size());
        EXPECT_EQ(sizes, c.range_sizes);
        EXPECT_EQ(s.advance, c.advance);
        // Turning segments off must change neither ranges nor advance, or the window position
        // would depend on whether the caller wanted times.
        const SegmentSplit quiet = split_segments(c.tokens, tok, c.offset, kWindow, false, kTsBegin, kVocab);
        EXPECT_TRUE(quiet.segments.empty());
        EXPECT_EQ(quiet.token_ranges, s.token_ranges);
        EXPECT_EQ(quiet.advance, s.advance);
    }
}

TEST(WhisperSegments, RangesCoverTheTokensInOrder) {
    const std::vector<int32_t> t = {ts(0), ch('h'), ts(60), ts(60), ch('w'), ts(125), ch('x')};
    const SegmentSplit s = split_segments(t, letters(), 0, kWindow, true, kTsBegin, kVocab);
    ASSERT_EQ(s.token_ranges.size(), 1u);
    // Since the tokens end on text, the last kept range takes in both timestamps of the pair, 4
    // tokens instead of 3; "w" and what follows are dropped.
    EXPECT_EQ(s.token_ranges[0], std::vector<int32_t>(t.begin(), t.begin() + 4));
}

TEST(WhisperSegments, Texts) {
    const Tokenizer tok = letters();
    const std::vector<int32_t> t = {ts(0), 26, ch('h'), ch('i'), 26, ts(50), 26};
    EXPECT_EQ(segment_text(t, 0, t.size(), kTsBegin, kVocab, tok), "hi");
    // The timestamp is skipped and the space trimmed, which leaves nothing; a range whose start
    // lies past its end, as in the next check, is empty too.
    EXPECT_EQ(segment_text(t, 5, 7, kTsBegin, kVocab, tok), "");
    EXPECT_EQ(segment_text(t, 3, 2, kTsBegin, kVocab, tok), "");
    EXPECT_EQ(timestamped_text(tok, {ts(0), ch('x'), ts(50)}, kTsBegin), "<|0.00|>x<|1.00|>");
    // Nothing trimmed, every id from the first timestamp up is a time.
    EXPECT_EQ(timestamped_text(tok, {26, ch('a'), ts(5), 26, kVocab + 3}, kTsBegin), " a<|0.10|> <|4.06|>");
}

}  // namespace
}  // namespace sornak::whisper
