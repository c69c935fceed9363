// Greedy CTC decoding of sensevoice on crafted log-probability tables: repeats and blanks, the
// language the first tag names (only when none was asked for, only for the five languages), the
// text with or without the tags, the raw text, the tokens and the one segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/sensevoice/model.h"
#include "support/loaded_model.h"
#include "support/sensevoice_fixture.h"

namespace sornak::sensevoice {
namespace {

using test::SenseVoiceFixture;

int32_t id(const char * piece) { return SenseVoiceFixture::id(piece); }

// The default model and a session on it.
struct Decoder {
    // The session is made from this model, so the order of the two members matters: the model is
    // loaded first, and, as members are destroyed in reverse, the session is freed while its model
    // still exists.
    test::LoadedModel<SenseVoiceModel> l = test::load_fixture<SenseVoiceModel>(SenseVoiceFixture{}, "sensevoice.gguf");
    std::unique_ptr<sornak_session, test::SessionFree> session = test::small_session(l.model.get());
    // Check this before s() or l.m(): s() dereferences the cast without a test, and a failed load
    // or session would leave it a null pointer.
    bool ready() const { return l.status == SORNAK_STATUS_OK && session; }
    SenseVoiceSession & s() const { return *dynamic_cast<SenseVoiceSession *>(session.get()); }
};

// One row per id, that id scoring highest.
std::vector<float> table(const std::vector<int32_t> & row_ids, int v) {
    // Row-major, v values to a row. The chosen id gets -0.1 and every other id k gets -5 - k, so
    // the arg-max is unique with no ties. The rows are not normalised, as only the order of the
    // scores counts here.
    std::vector<float> t;
    for (int32_t best : row_ids)
        for (int k = 0; k < v; ++k) t.push_back(k == best ? -0.1f : -5.0f - static_cast<float>(k));
    return t;
}

TEST(SenseVoiceDecode, CraftedTablesTable) {
    const Decoder d;
    ASSERT_TRUE(d.ready());
    SenseVoiceSession & s = d.s();
    const SenseVoiceModel & m = d.l.m();
    const int v = SenseVoiceFixture::vocab_size();
    const int32_t en = id("<|en|>"), happy = id("<|HAPPY|>"), speech = id("<|Speech|>"), itn = id("<|withitn|>");
    // A hex escape runs on for as long as hex digits follow. It ends in time here because h and w
    // are not hex digits; a piece starting with a to f would need its literal split after the
    // escape.
    const int32_t hello = id("\xE2\x96\x81hello"), world = id("\xE2\x96\x81world"), nospeech = id("<|nospeech|>");
    struct Case {
        const char * what;
        std::vector<int32_t> rows;
        // Passed to decode_ctc as its own argument; params.language keeps its initial value. Null
        // and "auto" both leave detection on, while "en" turns it off even though the first tag is
        // <|en|>.
        const char * language;
        bool keep;
        int n_samples;
        std::vector<int32_t> ids;
        // raw keeps the tags and the space before a word; text drops the tags unless keep is set,
        // and also the leading space. A tag after the first word is dropped from text too, but
        // names no language.
        std::string text, raw, detected;
        // Samples at 16 per millisecond, halves rounded up: 8008 samples are 500.5 ms and give
        // 501, 24 give 2, and 8 give 1.
        int64_t end_ms;
    };
    // In the first case eleven rows become seven ids: the two adjacent hello rows merge, the blank
    // (id 0) lets the third one count again, the two world rows merge, and the last blank
    // vanishes.
    const std::vector<Case> cases = {
        {"tags, then words; repeats collapse, a blank splits them",
         {en, happy, speech, itn, hello, hello, 0, hello, world, world, 0},
         nullptr,
         false,
         16000,
         {en, happy, speech, itn, hello, hello, world},
         "hello hello world",
         "<|en|><|HAPPY|><|Speech|><|withitn|> hello hello world",
         "en",
         1000},
        {"keep_special_tokens keeps the tags in the text",
         {en, happy, hello},
         "auto",
         true,
         8008,
         {en, happy, hello},
         "<|en|><|HAPPY|> hello",
         "<|en|><|HAPPY|> hello",
         "en",
         501},
        {"an explicit language detects nothing",
         {en, hello},
         "en",
         false,
         24,
         {en, hello},
         "hello",
         "<|en|> hello",
         "",
         2},
        {"nospeech is no language",
         {nospeech, world},
         "",
         false,
         8,
         {nospeech, world},
         "world",
         "<|nospeech|> world",
         "",
         1},
        {"a first word is no tag", {hello, en}, nullptr, false, 16000, {hello, en}, "hello", " hello<|en|>", "", 1000},
        {"only tags: empty text", {en, en, itn}, nullptr, false, 16000, {en, itn}, "", "<|en|><|withitn|>", "en", 1000},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one session, so the result of the case before must go first.
        s.clear_result();
        sornak_run_params params;
        sornak_run_params_init(&params);
        params.keep_special_tokens = c.keep;
        const std::vector<float> t = table(c.rows, v);
        decode_ctc(s, m, &params, t.data(), static_cast<int32_t>(c.rows.size()), v, c.language, c.n_samples);
        EXPECT_EQ(s.ids, c.ids);
        ASSERT_EQ(s.has_result, 1);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.raw_text, c.raw);
        EXPECT_EQ(s.language, c.detected);
        EXPECT_EQ(s.timestamp_kind, SORNAK_TIMESTAMPS_NONE);
        // One token per kept id, tags included, even where the text leaves the tags out.
        ASSERT_EQ(s.tokens.size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, c.ids[i]);
            // The token carries the vocabulary piece as stored, with its word marker, not the
            // decoded text with a space.
            EXPECT_EQ(s.tokens[i].text, SenseVoiceFixture::vocabulary()[static_cast<size_t>(c.ids[i])]);
            // -1 ties the token to no word, in line with the segment's n_words of 0 and the
            // absence of timestamps.
            EXPECT_EQ(s.tokens[i].word, -1);
            EXPECT_EQ(s.tokens[i].t1_ms, 0);
        }
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, c.text);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, c.end_ms);
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
        EXPECT_EQ(s.segments[0].n_words, 0);
    }
}

TEST(SenseVoiceDecode, NothingKeptLeavesNoResult) {
    const Decoder d;
    ASSERT_TRUE(d.ready());
    SenseVoiceSession & s = d.s();
    const SenseVoiceModel & m = d.l.m();
    const int v = SenseVoiceFixture::vocab_size();
    // Two ways to reach an all-blank decode: the full vocabulary with id 0 scoring highest, and a
    // table only one class wide.
    for (const int classes : {v, 1}) {
        SCOPED_TRACE(classes);
        s.clear_result();
        // With one class every row's arg-max is the blank, whatever the values.
        const std::vector<float> t = classes == 1 ? std::vector<float>(5, 1.0f) : table({0, 0, 0, 0, 0}, v);
        // Null parameters and a null language are accepted. The 16000 samples would give a segment
        // ending at 1000 ms, but with no id kept not even an empty segment is made.
        decode_ctc(s, m, nullptr, t.data(), 5, classes, nullptr, 16000);
        EXPECT_TRUE(s.ids.empty());
        EXPECT_EQ(s.has_result, 0);
        EXPECT_EQ(s.text, "");
        EXPECT_TRUE(s.segments.empty());
        EXPECT_TRUE(s.tokens.empty());
    }
}

}  // namespace
}  // namespace sornak::sensevoice
