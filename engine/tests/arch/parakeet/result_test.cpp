// Result assembly from decoder tokens: times, words, texts, hidden tokens and the timestamp
// granularity; and the hidden-token and space rules on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/result.h"
#include "support/gguf_writer.h"

namespace sornak::test {
namespace {

using parakeet::DecodedToken;

// Ids: 0 <unk>, 1 ▁hel, 2 lo, 3 ▁world, 4 <en-US>, 5 <ctl> (control type), 6 ▁a, 7 <zh-Hans>, 8 <e-US>.
Tokenizer make_tokenizer() {
    GgufWriter w;
    // The last marked piece is split into two literals because a hex escape takes every hex digit
    // after it: "\x81a" would read the a as part of the escape. The h and w of the other pieces
    // are not hex digits, so those can stay whole.
    const std::vector<std::string> pieces = {"<unk>",
                                             "\xE2\x96\x81hel",
                                             "lo",
                                             "\xE2\x96\x81world",
                                             "<en-US>",
                                             "<ctl>",
                                             "\xE2\x96\x81"
                                             "a",
                                             "<zh-Hans>",
                                             "<e-US>"};
    // Only ids 0 and 5 leave type 1. The locale tags 4 and 7 share their type with ordinary
    // pieces, so a test that finds them hidden shows that their text decided it.
    std::vector<int32_t> types(pieces.size(), 1);
    types[0] = 2;
    types[5] = 3;
    w.str("tokenizer.ggml.model", "bpe").strs("tokenizer.ggml.tokens", pieces);
    w.f32s("tokenizer.ggml.scores", std::vector<float>(pieces.size(), 0.0f)).i32s("tokenizer.ggml.token_type", types);
    w.u32("tokenizer.ggml.unknown_token_id", 0);
    Tokenizer tok;
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
    // compile in a function that returns one.
    EXPECT_EQ(tok.load(w.raw()), SORNAK_STATUS_OK);
    return tok;
}

sornak_run_params params_with(int32_t timestamps, bool keep_special = false) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.timestamps = timestamps;
    p.keep_special_tokens = keep_special;
    return p;
}

class ResultTest : public ::testing::Test {
  protected:
    // Returns the fixture's own session, not a copy: a second call in the same test overwrites
    // what an earlier reference sees. Null params give token granularity.
    const sornak_session & assemble(const std::vector<DecodedToken> & tokens, const sornak_run_params * params,
                                    double frame_ms = 80.0) {
        // The granularity test assembles five times into this one session, so each call starts
        // from a cleared result.
        session_.clear_result();
        parakeet::assemble_tokens(session_, tok_, tokens, frame_ms, SORNAK_TIMESTAMPS_TOKEN, params);
        return session_;
    }
    sornak_session session_;
    Tokenizer tok_ = make_tokenizer();
};

TEST_F(ResultTest, TokensWordsAndTheSegmentFromDecoderTokens) {
    // <en-US> (hidden) ▁hel lo ▁world, the last with duration 0.
    const std::vector<DecodedToken> tokens = {{4, 0.9f, 0, 1}, {1, 0.8f, 5, 2}, {2, 0.7f, 7, 1}, {3, 0.6f, 9, 0}};
    // Each decoder token is id, confidence, first frame and duration in frames. At 80 ms a frame,
    // ▁hel at frame 5 for 2 frames runs from 5 · 80 = 400 to 7 · 80 = 560.
    const sornak_session & s = assemble(tokens, nullptr);
    ASSERT_EQ(s.tokens.size(), 3u);
    const struct {
        int32_t id;
        const char * text;
        int64_t t0, t1;
        int32_t word;
    } want[] = {{1, " hel", 400, 560, 0}, {2, "lo", 560, 640, 0}, {3, " world", 720, 720, 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.tokens[i].id, want[i].id) << i;
        EXPECT_EQ(s.tokens[i].text, want[i].text) << i;
        EXPECT_EQ(s.tokens[i].t0_ms, want[i].t0) << i;
        EXPECT_EQ(s.tokens[i].t1_ms, want[i].t1) << i;
        EXPECT_EQ(s.tokens[i].word, want[i].word) << i;
        EXPECT_EQ(s.tokens[i].segment, 0) << i;
    }
    // Index 0 is the decoder's second token: the hidden tag takes no slot, and first_token below
    // counts visible tokens only.
    EXPECT_FLOAT_EQ(s.tokens[0].confidence, 0.8f);
    ASSERT_EQ(s.words.size(), 2u);
    // Token texts keep the space that the word marker stands for; word and segment texts lose it
    // at the front.
    EXPECT_EQ(s.words[0].text, "hello");
    EXPECT_EQ(s.words[0].t0_ms, 400);
    EXPECT_EQ(s.words[0].t1_ms, 640);
    EXPECT_EQ(s.words[0].first_token, 0);
    EXPECT_EQ(s.words[0].n_tokens, 2);
    EXPECT_EQ(s.words[1].text, "world");
    EXPECT_EQ(s.words[1].first_token, 2);
    EXPECT_EQ(s.words[1].n_tokens, 1);
    EXPECT_EQ(s.text, "hello world");
    // The raw text is the one place where the hidden tag survives.
    EXPECT_EQ(s.raw_text, "<en-US> hello world");
    ASSERT_EQ(s.segments.size(), 1u);
    const SegmentEntry & seg = s.segments[0];
    EXPECT_EQ(seg.text, "hello world");
    // The segment starts at the first visible token, not at the tag's frame 0, and ends at 9 · 80
    // = 720 because the last token has no duration.
    EXPECT_EQ(seg.t0_ms, 400);
    EXPECT_EQ(seg.t1_ms, 720);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.n_tokens, 3);
    EXPECT_EQ(seg.speaker, 0);
    EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.has_result, 1);
}

TEST_F(ResultTest, OnlyHiddenTokensLeaveNoResult) {
    // One token for each way to be hidden: locale tag, control type, unknown, and a tag with a
    // script subtag. With nothing visible even the raw text stays empty.
    const sornak_session & s = assemble({{4, 1.0f, 0, 1}, {5, 1.0f, 1, 1}, {0, 1.0f, 2, 1}, {7, 1.0f, 3, 1}}, nullptr);
    EXPECT_EQ(s.has_result, 0);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.raw_text.empty());
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
}

TEST_F(ResultTest, KeepSpecialTokensKeepsALocaleTagInTheFirstWord) {
    const sornak_run_params p = params_with(SORNAK_TIMESTAMPS_AUTO, true);
    // The piece "lo" has no word marker, so it joins the word the tag opened; ▁hel then starts the
    // second.
    const sornak_session & s = assemble({{4, 1.0f, 0, 1}, {2, 1.0f, 1, 1}, {1, 1.0f, 2, 1}}, &p);
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].text, "<en-US>");
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].n_tokens, 2);
    EXPECT_EQ(s.words[0].text, "<en-US>lo");
    EXPECT_EQ(s.words[1].text, "hel");
    EXPECT_EQ(s.text, "<en-US>lo hel");
}

TEST_F(ResultTest, GranularityRemovesWhatWasNotAskedFor) {
    // The segment spans frame 1 to frame 4 + 2, so 80 to 480 ms.
    const std::vector<DecodedToken> tokens = {{1, 1.0f, 1, 1}, {2, 1.0f, 2, 1}, {6, 1.0f, 4, 2}};
    struct Case {
        int32_t timestamps;
        size_t tokens, words;
        int64_t t0, t1;
        // These counts follow what is left: at word granularity the words stay but their token
        // counts drop to 0. With no timestamps the one segment keeps its text and its times become
        // 0.
        int32_t first_word_tokens, seg_words, seg_tokens;
    };
    const Case cases[] = {
        {SORNAK_TIMESTAMPS_AUTO, 3, 2, 80, 480, 2, 2, 3}, {SORNAK_TIMESTAMPS_TOKEN, 3, 2, 80, 480, 2, 2, 3},
        {SORNAK_TIMESTAMPS_WORD, 0, 2, 80, 480, 0, 2, 0}, {SORNAK_TIMESTAMPS_SEGMENT, 0, 0, 80, 480, 0, 0, 0},
        {SORNAK_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.timestamps);
        const sornak_run_params p = params_with(c.timestamps);
        const sornak_session & s = assemble(tokens, &p);
        EXPECT_EQ(s.tokens.size(), c.tokens);
        // Fatal, because the block below indexes words[1]; the cases expect either two words or
        // none.
        ASSERT_EQ(s.words.size(), c.words);
        if (!s.words.empty()) {
            EXPECT_EQ(s.words[0].n_tokens, c.first_word_tokens);
            EXPECT_EQ(s.words[1].t0_ms, 320);
            EXPECT_EQ(s.words[1].text, "a");
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, "hello a");
        EXPECT_EQ(s.segments[0].t0_ms, c.t0);
        EXPECT_EQ(s.segments[0].t1_ms, c.t1);
        EXPECT_EQ(s.segments[0].n_words, c.seg_words);
        EXPECT_EQ(s.segments[0].n_tokens, c.seg_tokens);
        EXPECT_EQ(s.text, "hello a");
        // AUTO is reported as the granularity it resolves to, here the token level that assemble
        // passes.
        EXPECT_EQ(s.timestamp_kind, c.timestamps == SORNAK_TIMESTAMPS_AUTO ? SORNAK_TIMESTAMPS_TOKEN : c.timestamps);
    }
}

TEST_F(ResultTest, TimesRoundHalfAwayFromZero) {
    // Both products are exact in binary, so they are true ties. 62.5 tells the rules apart:
    // half-to-even would give 62, while 187.5 gives 188 either way.
    const sornak_session & s = assemble({{1, 1.0f, 1, 2}}, nullptr, 62.5);
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].t0_ms, 63);   // 62.5
    EXPECT_EQ(s.tokens[0].t1_ms, 188);  // 187.5
    // 8 · 160 samples at 16000 Hz last 0.08 s.
    EXPECT_DOUBLE_EQ(parakeet::encoder_frame_ms(8, 160, 16000), 80.0);
}

TEST_F(ResultTest, HiddenTokensAndSpaces) {
    const struct {
        int32_t id;
        // <e-US> stays visible because its one-letter language does not make a locale tag. Id 99
        // lies past the nine pieces and counts as visible.
        bool hidden;
    } ids[] = {{0, true}, {1, false}, {4, true}, {5, true}, {7, true}, {8, false}, {99, false}};
    for (const auto & c : ids) EXPECT_EQ(parakeet::is_hidden_token(tok_, c.id), c.hidden) << c.id;

    const struct {
        const char * in;
        // Runs of spaces shrink to one and those at the ends go, so a string of spaces becomes
        // empty; tabs are left as they are.
        const char * out;
    } spaces[] = {{"  a  b ", "a b"}, {"", ""}, {"   ", ""}, {"a\t\tb", "a\t\tb"}, {" x", "x"}};
    for (const auto & c : spaces) {
        // A copy, since normalize_spaces edits its argument in place.
        std::string s = c.in;
        parakeet::normalize_spaces(s);
        EXPECT_EQ(s, c.out) << '"' << c.in << '"';
    }
}

}  // namespace
}  // namespace sornak::test
