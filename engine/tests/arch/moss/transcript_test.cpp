// The moss transcript parser: time markers and speaker tags as tables (rounding, overflow, cut-off
// markup), decoded texts into turns, segments and speaker segments (every case of the parser's own
// table: markers, rounding, time fill-in, the fallback segment), and the diarize and timestamps
// choices applied to them.
#include "arch/moss/transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace sornak::moss {
namespace {

struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};
struct Spk {
    int64_t t0, t1;
    int32_t speaker;
};

TEST(MossTranscript, TimeMarkerTable) {
    struct Case {
        std::string text;
        bool marker;
        int64_t ms;
        size_t end;
    };
    const Case cases[] = {
        {"[3]", true, 3000, 3},
        {"[3.2]", true, 3200, 5},
        {"[3.25]", true, 3250, 6},
        {"[3.2504]", true, 3250, 8},
        {"[3.2506]", true, 3251, 8},
        {"[3.2505]x", true, 3251, 8},
        {"[3.05]", true, 3050, 6},
        {"[0.99951234]", true, 1000, 12},
        {"[12.5] after", true, 12500, 6},
        {"[007]", true, 7000, 5},
        {"[3.]", false, 0, 0},
        {"[.5]", false, 0, 0},
        {"[3", false, 0, 0},
        {"[3.2", false, 0, 0},
        {"[3.25", false, 0, 0},
        {"[3x]", false, 0, 0},
        {"[ 3]", false, 0, 0},
        {"[S1]", false, 0, 0},
        {"3]", false, 0, 0},
        {"[", false, 0, 0},
        // The largest value: 2^63 − 2 ms; one millisecond more, or a digit more, is no marker.
        {"[9223372036854775.806]", true, INT64_MAX - 1, 22},
        {"[9223372036854775.8055]", true, INT64_MAX - 1, 23},
        {"[9223372036854775.8065]", true, INT64_MAX, 23},
        {"[9223372036854775.807]", false, 0, 0},
        {"[9223372036854775807]", false, 0, 0},
        {"[99999999999999999999]", false, 0, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = -7;
        size_t end = 99;
        EXPECT_EQ(parse_time_marker(c.text, 0, &ms, &end), c.marker);
        if (!c.marker) continue;
        EXPECT_EQ(ms, c.ms);
        EXPECT_EQ(end, c.end);
    }
    // At a position inside the text.
    int64_t ms = 0;
    size_t end = 0;
    ASSERT_TRUE(parse_time_marker("ab[1.5]", 2, &ms, &end));
    EXPECT_EQ(ms, 1500);
    EXPECT_EQ(end, 7u);
    EXPECT_FALSE(parse_time_marker("ab[1.5]", 7, &ms, &end));
}

TEST(MossTranscript, SpeakerTagTable) {
    struct Case {
        std::string text;
        bool tag;
        int32_t speaker;
    };
    const Case cases[] = {
        {"[S1]", true, 1},       {"[S01]", true, 1},          {"[S12]x", true, 12},
        {"[S0]", false, 0},      {"[S]", false, 0},           {"[S1", false, 0},
        {"[s1]", false, 0},      {"[S-1]", false, 0},         {"[S2147483647]", true, 2147483647},
        {"[S2147483648]", false, 0}, {"[S1 ]", false, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        int32_t speaker = -1;
        size_t end = 0;
        EXPECT_EQ(parse_speaker_tag(c.text, 0, &speaker, &end), c.tag);
        if (c.tag) {
            EXPECT_EQ(speaker, c.speaker);
        }
    }
}

TEST(MossTranscript, TrimsOnlySpaceTabLineFeedAndReturn) {
    EXPECT_EQ(trim_space(" \t\r\n a b \n\t "), "a b");
    EXPECT_EQ(trim_space("\v a \f"), "\v a \f");
    EXPECT_EQ(trim_space("   "), "");
}

sornak_run_params options(sornak_toggle diarize, sornak_timestamps timestamps) {
    sornak_run_params p;
    sornak_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

struct Assembled {
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speakers;
    std::string text, raw;
    int32_t kind = -1;
};

Assembled assemble(const std::string & decoded, int64_t duration, const sornak_run_params * p) {
    Assembled a;
    assemble_transcript(p, decoded, duration, {a.segments, a.speakers, a.text, a.raw, a.kind});
    return a;
}

void expect_result(const Assembled & a, const std::vector<Seg> & segs, const std::vector<Spk> & spks) {
    ASSERT_EQ(a.segments.size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(a.segments[i].text, segs[i].text);
        EXPECT_EQ(a.segments[i].t0_ms, segs[i].t0);
        EXPECT_EQ(a.segments[i].t1_ms, segs[i].t1);
        EXPECT_EQ(a.segments[i].speaker, segs[i].speaker);
        EXPECT_EQ(a.segments[i].n_words, 0);
        EXPECT_EQ(a.segments[i].n_tokens, 0);
    }
    ASSERT_EQ(a.speakers.size(), spks.size());
    for (size_t i = 0; i < spks.size(); ++i) {
        SCOPED_TRACE("speaker segment " + std::to_string(i));
        EXPECT_EQ(a.speakers[i].t0_ms, spks[i].t0);
        EXPECT_EQ(a.speakers[i].t1_ms, spks[i].t1);
        EXPECT_EQ(a.speakers[i].speaker, spks[i].speaker);
        EXPECT_TRUE(std::isnan(a.speakers[i].score));
    }
}

// Diarization on and timestamps AUTO: the turns as parsed.
TEST(MossTranscript, DecodedTextsIntoTurnsTable) {
    struct Case {
        std::string decoded;
        int64_t duration;
        std::vector<Seg> segments;
        std::vector<Spk> speakers;
        std::string text;
        int32_t kind;
    };
    const Case cases[] = {
        {"[0.00][S1] Hello there[2.48][2.90][S2] Hi[4.1]",
         5000,
         {{"Hello there", 0, 2480, 1}, {"Hi", 2900, 4100, 2}},
         {{0, 2480, 1}, {2900, 4100, 2}},
         "Hello there Hi",
         SORNAK_TIMESTAMPS_SEGMENT},
        // The first turn's end takes the second turn's start, which is the first's start.
        {"[S1]Yes[S2]No", 3000, {{"Yes", 0, 0, 1}, {"No", 0, 3000, 2}}, {{0, 0, 1}, {0, 3000, 2}}, "Yes No",
         SORNAK_TIMESTAMPS_SEGMENT},
        {"hello world", 2500, {{"hello world", 0, 2500, 0}}, {}, "hello world", SORNAK_TIMESTAMPS_NONE},
        {"Intro [1.0][S1]Body", 4000, {{"Intro", 0, 1000, 0}, {"Body", 1000, 4000, 1}}, {{1000, 4000, 1}},
         "Intro Body", SORNAK_TIMESTAMPS_SEGMENT},
        // Only markers that bound a turn are consumed.
        {"[0][S1]one [5] two[9]", 10000, {{"one [5] two", 0, 9000, 1}}, {{0, 9000, 1}}, "one [5] two",
         SORNAK_TIMESTAMPS_SEGMENT},
        // No turn was open at the first of two markers: it is text before the turn.
        {"[1.5][2.0][S1]text", 3000, {{"[1.5]", 0, 2000, 0}, {"text", 2000, 3000, 1}}, {{2000, 3000, 1}},
         "[1.5] text", SORNAK_TIMESTAMPS_SEGMENT},
        {"[S0]x", 1000, {{"[S0]x", 0, 1000, 0}}, {}, "[S0]x", SORNAK_TIMESTAMPS_NONE},
        {"[S2][S2]", 1500, {{"", 0, 0, 2}, {"", 0, 1500, 2}}, {{0, 0, 2}, {0, 1500, 2}}, "",
         SORNAK_TIMESTAMPS_SEGMENT},
        {"[S1]abc[12", 2000, {{"abc[12", 0, 2000, 1}}, {{0, 2000, 1}}, "abc[12", SORNAK_TIMESTAMPS_SEGMENT},
        // The final marker is not the last byte: it stays text and the turn ends with the audio.
        {"[0][S1]hello[3.2]\n", 4000, {{"hello[3.2]", 0, 4000, 1}}, {{0, 4000, 1}}, "hello[3.2]",
         SORNAK_TIMESTAMPS_SEGMENT},
        // A known end ends the turn; an end before its start is raised to it.
        {"[2][S1]a[1][S3]b", 5000, {{"a", 2000, 2000, 1}, {"b", 1000, 5000, 3}}, {{2000, 2000, 1}, {1000, 5000, 3}},
         "a b", SORNAK_TIMESTAMPS_SEGMENT},
        // An unknown start after a turn of unknown end takes that turn's start.
        {"[1][S1]a[3][4][S2]b[6]c[S1]d", 9000,
         {{"a", 1000, 3000, 1}, {"b[6]c", 4000, 4000, 2}, {"d", 4000, 9000, 1}},
         {{1000, 3000, 1}, {4000, 4000, 2}, {4000, 9000, 1}},
         "a b[6]c d",
         SORNAK_TIMESTAMPS_SEGMENT},
        // Multi-byte text passes through whole.
        {"[0][S1] 你好 [1][2][S2]é", 3000, {{"你好", 0, 1000, 1}, {"é", 2000, 3000, 2}}, {{0, 1000, 1}, {2000, 3000, 2}},
         "你好 é", SORNAK_TIMESTAMPS_SEGMENT},
    };
    const sornak_run_params p = options(SORNAK_TOGGLE_ON, SORNAK_TIMESTAMPS_AUTO);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.decoded);
        const Assembled a = assemble(c.decoded, c.duration, &p);
        expect_result(a, c.segments, c.speakers);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.raw, c.decoded);
        EXPECT_EQ(a.kind, c.kind);
    }
}

// The first case of the table under every diarize and timestamps choice, and without parameters.
TEST(MossTranscript, DiarizeAndTimestampChoicesTable) {
    const std::string decoded = "[0.00][S1] Hello there[2.48][2.90][S2] Hi[4.1]";
    struct Case {
        const char * what;
        bool has_params;
        sornak_toggle diarize;
        sornak_timestamps timestamps;
        std::vector<Seg> segments;
        std::vector<Spk> speakers;
        int32_t kind;
    };
    const Case cases[] = {
        {"diarize on, timestamps segment", true, SORNAK_TOGGLE_ON, SORNAK_TIMESTAMPS_SEGMENT,
         {{"Hello there", 0, 2480, 1}, {"Hi", 2900, 4100, 2}}, {{0, 2480, 1}, {2900, 4100, 2}},
         SORNAK_TIMESTAMPS_SEGMENT},
        {"diarize on, timestamps none: speakers kept, every time 0", true, SORNAK_TOGGLE_ON, SORNAK_TIMESTAMPS_NONE,
         {{"Hello there", 0, 0, 1}, {"Hi", 0, 0, 2}}, {{0, 0, 1}, {0, 0, 2}}, SORNAK_TIMESTAMPS_NONE},
        {"diarize default: no speakers", true, SORNAK_TOGGLE_DEFAULT, SORNAK_TIMESTAMPS_AUTO,
         {{"Hello there", 0, 2480, 0}, {"Hi", 2900, 4100, 0}}, {}, SORNAK_TIMESTAMPS_SEGMENT},
        {"diarize off, timestamps none", true, SORNAK_TOGGLE_OFF, SORNAK_TIMESTAMPS_NONE,
         {{"Hello there", 0, 0, 0}, {"Hi", 0, 0, 0}}, {}, SORNAK_TIMESTAMPS_NONE},
        {"no parameters", false, SORNAK_TOGGLE_DEFAULT, SORNAK_TIMESTAMPS_AUTO,
         {{"Hello there", 0, 0, 0}, {"Hi", 0, 0, 0}}, {}, SORNAK_TIMESTAMPS_NONE},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const sornak_run_params p = options(c.diarize, c.timestamps);
        const Assembled a = assemble(decoded, 5000, c.has_params ? &p : nullptr);
        expect_result(a, c.segments, c.speakers);
        EXPECT_EQ(a.text, "Hello there Hi");
        EXPECT_EQ(a.kind, c.kind);
    }
}

// Without a tag the segment keeps its times and the text is not trimmed, whatever was asked.
TEST(MossTranscript, TheFallbackSegmentIgnoresTheChoices) {
    for (const sornak_timestamps t : {SORNAK_TIMESTAMPS_NONE, SORNAK_TIMESTAMPS_AUTO}) {
        const sornak_run_params p = options(SORNAK_TOGGLE_ON, t);
        const Assembled a = assemble("  plain [1.5] text ", 1234, &p);
        expect_result(a, {{"  plain [1.5] text ", 0, 1234, 0}}, {});
        EXPECT_EQ(a.text, "  plain [1.5] text ");
        EXPECT_EQ(a.kind, SORNAK_TIMESTAMPS_NONE);
    }
    // The parse alone leaves its outputs untouched.
    std::vector<SegmentEntry> segments(2);
    std::vector<SpeakerSegmentEntry> speakers(1);
    std::string text = "kept";
    EXPECT_FALSE(parse_transcript("no tags [S0] here", 100, &segments, &speakers, &text));
    EXPECT_EQ(segments.size(), 2u);
    EXPECT_EQ(speakers.size(), 1u);
    EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace sornak::moss
