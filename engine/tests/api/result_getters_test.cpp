// The public getters on empty and filled results: texts, counts, records (sizes, out-of-range
// indexes, partial records), capabilities and timings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/session.h"
#include "sornak.h"
#include "support/scripted_arch.h"

namespace sornak {
namespace {

using test::script;

// A record filled with 0xAB bytes behind its struct_size, to see what a getter wrote.
template <typename Record>
Record dirty(uint64_t struct_size) {
    Record r;
    std::memset(static_cast<void *>(&r), 0xAB, sizeof r);
    // Has to follow the fill, which covers these bytes as well; the getters decide from this size
    // how much they may write.
    r.struct_size = struct_size;
    return r;
}

// Bytes [from, to) of the record are all `value`.
template <typename Record>
bool bytes_are(const Record & r, size_t from, size_t to, uint8_t value) {
    // Looks at raw bytes so that padding counts too. The end is exclusive, and an empty range
    // gives true.
    const auto * p = reinterpret_cast<const uint8_t *>(&r);
    for (size_t i = from; i < to; ++i)
        if (p[i] != value) return false;
    return true;
}

// The session and the model come from the base fixture; the expected texts, times and scores below
// are those of its scripted result.
class ResultGettersTest : public test::ScriptedSessionTest {
  protected:
    // Runs 160 silent samples with default parameters. A failing ASSERT in here leaves this
    // helper, not the test that called it.
    void run() {
        std::vector<float> pcm(160, 0.0f);
        ASSERT_EQ(sornak_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr), SORNAK_STATUS_OK);
    }
};

// Every result getter answers "nothing" for a null session and for a session without a result.
TEST_F(ResultGettersTest, NothingWithoutAResult) {
    // A session whose fields hold data but whose has-result flag is off.
    test::fill_result(session.get(), "hidden");
    // The data stays in the session, so the getters must go by the flag; testing for empty fields
    // would let "hidden" through.
    session->has_result = 0;
    // The casts give both list entries one type, without which the loop could not deduce its list.
    for (const sornak_session * s :
         {static_cast<const sornak_session *>(nullptr), static_cast<const sornak_session *>(session.get())}) {
        SCOPED_TRACE(s ? "no result" : "null session");
        // Without a result the text getters return an empty string, never null, so callers can
        // print it without a check.
        EXPECT_STREQ(sornak_full_text(s), "");
        EXPECT_STREQ(sornak_raw_text(s), "");
        EXPECT_STREQ(sornak_detected_language(s), "");
        EXPECT_EQ(sornak_returned_timestamp_kind(s), 0);
        EXPECT_EQ(sornak_n_segments(s), 0);
        EXPECT_EQ(sornak_n_words(s), 0);
        EXPECT_EQ(sornak_n_tokens(s), 0);
        EXPECT_EQ(sornak_n_speaker_segments(s), 0);

        // The record is poisoned first, so the zeros found afterwards were written by the getter.
        // Comparison starts at byte 8, behind struct_size, which keeps the caller's value.
        auto seg = dirty<sornak_segment>(sizeof(sornak_segment));
        EXPECT_EQ(sornak_get_segment(s, 0, &seg), SORNAK_STATUS_OK);
        EXPECT_TRUE(bytes_are(seg, 8, sizeof seg, 0));
        auto word = dirty<sornak_word>(sizeof(sornak_word));
        EXPECT_EQ(sornak_get_word(s, 0, &word), SORNAK_STATUS_OK);
        EXPECT_TRUE(bytes_are(word, 8, sizeof word, 0));
        auto tok = dirty<sornak_token>(sizeof(sornak_token));
        EXPECT_EQ(sornak_get_token(s, 0, &tok), SORNAK_STATUS_OK);
        EXPECT_TRUE(bytes_are(tok, 8, sizeof tok, 0));
        auto spk = dirty<sornak_speaker_segment>(sizeof(sornak_speaker_segment));
        EXPECT_EQ(sornak_get_speaker_segment(s, 0, &spk), SORNAK_STATUS_OK);
        EXPECT_TRUE(bytes_are(spk, 8, sizeof spk, 0));
    }
}

// Checks how the lists refer to each other as well as their values: a segment names its first word
// and token with a count, while words and tokens point back by index.
TEST_F(ResultGettersTest, FilledResult) {
    run();
    const sornak_session * s = session.get();
    EXPECT_STREQ(sornak_full_text(s), "scripted text");
    EXPECT_STREQ(sornak_raw_text(s), "raw scripted text");
    EXPECT_STREQ(sornak_detected_language(s), "en");
    EXPECT_EQ(sornak_returned_timestamp_kind(s), SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(sornak_n_segments(s), 1);
    EXPECT_EQ(sornak_n_words(s), 2);
    EXPECT_EQ(sornak_n_tokens(s), 2);
    EXPECT_EQ(sornak_n_speaker_segments(s), 1);

    auto seg = dirty<sornak_segment>(sizeof(sornak_segment));
    ASSERT_EQ(sornak_get_segment(s, 0, &seg), SORNAK_STATUS_OK);
    EXPECT_EQ(seg.struct_size, sizeof(sornak_segment));
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 90);
    // First index and count form a range: 0 and 2 cover words 0 and 1. The token range below works
    // the same way.
    EXPECT_EQ(seg.first_word, 0);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.first_token, 0);
    EXPECT_EQ(seg.n_tokens, 2);
    EXPECT_STREQ(seg.text, "scripted text");
    EXPECT_EQ(seg.speaker, 1);
    EXPECT_TRUE(bytes_are(seg, 52, 56, 0));  // padding

    // Index 1 rather than 0, so a getter that ignored its index would be caught.
    auto word = dirty<sornak_word>(sizeof(sornak_word));
    ASSERT_EQ(sornak_get_word(s, 1, &word), SORNAK_STATUS_OK);
    EXPECT_EQ(word.t0_ms, 40);
    EXPECT_EQ(word.t1_ms, 90);
    EXPECT_EQ(word.segment, 0);
    // Word 1 consists of token 1 alone, and that token names word 1 in return, with the same times
    // of 40 to 90.
    EXPECT_EQ(word.first_token, 1);
    EXPECT_EQ(word.n_tokens, 1);
    EXPECT_EQ(word.reserved, 0);
    EXPECT_STREQ(word.text, "llo");

    auto tok = dirty<sornak_token>(sizeof(sornak_token));
    ASSERT_EQ(sornak_get_token(s, 1, &tok), SORNAK_STATUS_OK);
    EXPECT_EQ(tok.id, 12);
    // 0.25 and the 0.75 below have exact binary forms, so plain equality is enough.
    EXPECT_EQ(tok.confidence, 0.25f);
    EXPECT_EQ(tok.t0_ms, 40);
    EXPECT_EQ(tok.t1_ms, 90);
    EXPECT_EQ(tok.segment, 0);
    EXPECT_EQ(tok.word, 1);
    EXPECT_STREQ(tok.text, "llo");

    auto spk = dirty<sornak_speaker_segment>(sizeof(sornak_speaker_segment));
    ASSERT_EQ(sornak_get_speaker_segment(s, 0, &spk), SORNAK_STATUS_OK);
    EXPECT_EQ(spk.t0_ms, 0);
    EXPECT_EQ(spk.t1_ms, 90);
    EXPECT_EQ(spk.speaker, 1);
    EXPECT_EQ(spk.score, 0.75f);

    // Indexes out of range give a zeroed record and no error.
    for (int index : {-1, 2, 1000}) {
        // For the two words, 2 is the first index past the end; -1 and 1000 lie further outside on
        // either side.
        auto w = dirty<sornak_word>(sizeof(sornak_word));
        EXPECT_EQ(sornak_get_word(s, index, &w), SORNAK_STATUS_OK) << index;
        EXPECT_TRUE(bytes_are(w, 8, sizeof w, 0)) << index;
        auto sg = dirty<sornak_segment>(sizeof(sornak_segment));
        // There is one segment, so its first index past the end is 1; 2 is replaced to hit that
        // boundary. Speaker segments are treated the same way below.
        EXPECT_EQ(sornak_get_segment(s, index == 2 ? 1 : index, &sg), SORNAK_STATUS_OK) << index;
        EXPECT_TRUE(bytes_are(sg, 8, sizeof sg, 0)) << index;
        auto sp = dirty<sornak_speaker_segment>(sizeof(sornak_speaker_segment));
        EXPECT_EQ(sornak_get_speaker_segment(s, index == 2 ? 1 : index, &sp), SORNAK_STATUS_OK) << index;
        EXPECT_TRUE(bytes_are(sp, 8, sizeof sp, 0)) << index;
    }
}

// Covers records shorter and longer than the engine's own, then the refusals.
TEST_F(ResultGettersTest, RecordSizes) {
    run();
    const sornak_session * s = session.get();
    // A 48-byte segment record gets everything but the speaker; bytes beyond it stay untouched.
    auto seg = dirty<sornak_segment>(48);
    ASSERT_EQ(sornak_get_segment(s, 0, &seg), SORNAK_STATUS_OK);
    EXPECT_EQ(seg.struct_size, 48u);
    EXPECT_STREQ(seg.text, "scripted text");
    // The speaker starts at byte 48, exactly where this caller's record ends, so neither it nor
    // the padding after it may be written.
    EXPECT_TRUE(bytes_are(seg, 48, sizeof seg, 0xAB));
    // A larger record than the engine knows: its own size is written, the rest left alone.
    struct {
        sornak_token token;
        uint8_t tail[8];
    } big;
    std::memset(&big, 0xAB, sizeof big);
    // Claims 56 bytes: the 48 of the token plus the tail.
    big.token.struct_size = sizeof big;
    ASSERT_EQ(sornak_get_token(s, 0, &big.token), SORNAK_STATUS_OK);
    // The caller's 56 is kept, not replaced by the engine's 48, and the 8 tail bytes keep their
    // fill.
    EXPECT_EQ(big.token.struct_size, sizeof big);
    EXPECT_EQ(big.token.id, 11);
    EXPECT_TRUE(bytes_are(big, sizeof(sornak_token), sizeof big, 0xAB));

    // Holds a status already returned: the getters run while the list below is being built, and
    // the loop merely compares.
    struct Case {
        const char * what;
        sornak_status status;
        sornak_status expected;
    };
    // Each record is below its minimum: 47 of 48 for the segment and the word, 40 of 48 for the
    // token, 31 of 32 for the speaker segment.
    auto seg47 = dirty<sornak_segment>(47);
    auto word47 = dirty<sornak_word>(47);
    auto tok40 = dirty<sornak_token>(40);
    auto spk31 = dirty<sornak_speaker_segment>(31);
    const std::vector<Case> cases = {
        {"segment of 47 bytes", sornak_get_segment(s, 0, &seg47), SORNAK_STATUS_BAD_STRUCT_SIZE},
        {"word of 47 bytes", sornak_get_word(s, 0, &word47), SORNAK_STATUS_BAD_STRUCT_SIZE},
        {"token of 40 bytes", sornak_get_token(s, 0, &tok40), SORNAK_STATUS_BAD_STRUCT_SIZE},
        {"speaker segment of 31 bytes", sornak_get_speaker_segment(s, 0, &spk31), SORNAK_STATUS_BAD_STRUCT_SIZE},
        {"null segment", sornak_get_segment(s, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT},
        {"null word", sornak_get_word(s, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT},
        {"null token", sornak_get_token(s, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT},
        {"null speaker segment", sornak_get_speaker_segment(s, 0, nullptr), SORNAK_STATUS_INVALID_ARGUMENT},
        // The record is checked even without a session.
        {"token of 40 bytes, null session", sornak_get_token(nullptr, 0, &tok40), SORNAK_STATUS_BAD_STRUCT_SIZE},
    };
    for (const auto & c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    // A refused record is not written.
    EXPECT_TRUE(bytes_are(tok40, 8, sizeof tok40, 0xAB));
}

// Values set on the model must show up in the record, whether it is full-sized or cut short.
TEST_F(ResultGettersTest, Capabilities) {
    model->set_languages({"en", "de"});
    model->caps.translate = true;
    model->caps.max_audio_ms = 30000;
    model->set_target_languages({"fr"});

    auto caps = dirty<sornak_capabilities>(sizeof(sornak_capabilities));
    ASSERT_EQ(sornak_model_get_capabilities(model.get(), &caps), SORNAK_STATUS_OK);
    EXPECT_EQ(caps.struct_size, sizeof(sornak_capabilities));
    EXPECT_EQ(caps.sample_rate, 16000);
    // ASSERT, because the next line indexes the array and must not run with a shorter list. The
    // target list is handled likewise.
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "de");
    EXPECT_EQ(caps.timestamps, SORNAK_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    ASSERT_EQ(caps.n_target_languages, 1);
    EXPECT_STREQ(caps.target_languages[0], "fr");

    // 31 bytes: up to and including `streaming`.
    auto small = dirty<sornak_capabilities>(31);
    ASSERT_EQ(sornak_model_get_capabilities(model.get(), &small), SORNAK_STATUS_OK);
    EXPECT_TRUE(small.translate);
    EXPECT_FALSE(small.streaming);
    // Byte 31 is the first behind `streaming`; from there on the fill must survive.
    EXPECT_TRUE(bytes_are(small, 31, sizeof small, 0xAB));

    // One byte less would cut off `streaming`, so the record is refused.
    auto short30 = dirty<sornak_capabilities>(30);
    EXPECT_EQ(sornak_model_get_capabilities(model.get(), &short30), SORNAK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(sornak_model_get_capabilities(nullptr, &caps), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sornak_model_get_capabilities(model.get(), nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    // The record size before the role.
    model->roles = SORNAK_ROLE_DIARIZE;
    // Both the role and the record are wrong here. The size wins, whereas with the full record
    // below the role is reported.
    EXPECT_EQ(sornak_model_get_capabilities(model.get(), &short30), SORNAK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(sornak_model_get_capabilities(model.get(), &caps), SORNAK_STATUS_ROLE_NOT_SERVED);
    model->roles = SORNAK_ROLE_ASR;
}

// Load time belongs to the model and is there before any run; the other three times come from the
// latest run.
TEST_F(ResultGettersTest, Timings) {
    sornak_timings t;
    sornak_timings_init(&t);
    ASSERT_EQ(sornak_get_timings(session.get(), &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.load_ms, 1.5f);
    // Nothing has run yet, so the stage times add up to zero.
    EXPECT_EQ(t.frontend_ms + t.encode_ms + t.decode_ms, 0.0f);
    run();
    ASSERT_EQ(sornak_get_timings(session.get(), &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.load_ms, 1.5f);
    EXPECT_EQ(t.frontend_ms, 2.0f);
    EXPECT_EQ(t.encode_ms, 3.0f);
    EXPECT_EQ(t.decode_ms, 4.5f);

    EXPECT_EQ(sornak_get_timings(nullptr, &t), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sornak_get_timings(session.get(), nullptr), SORNAK_STATUS_INVALID_ARGUMENT);
    // One byte under the 24-byte record.
    t.struct_size = 23;
    EXPECT_EQ(sornak_get_timings(session.get(), &t), SORNAK_STATUS_BAD_STRUCT_SIZE);
    // A session without a model still reports its run times.
    sornak_model * m = session->model;
    session->model = nullptr;
    // Needed again, since struct_size was just set to 23.
    sornak_timings_init(&t);
    ASSERT_EQ(sornak_get_timings(session.get(), &t), SORNAK_STATUS_OK);
    EXPECT_EQ(t.load_ms, 0.0f);
    EXPECT_EQ(t.decode_ms, 4.5f);
    // Put back before the fixture takes the session down.
    session->model = m;
}

}  // namespace
}  // namespace sornak
