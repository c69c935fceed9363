/*
 * Checks the statistics from the single counted dictation up to the labels shown to the user.
 * Totals are loaded from stats.json, changed by add_dictation and written back, with update_stats
 * doing the three steps in one call, and stats_view turns them into text for a given day. Stored
 * keys stop a dictation from being counted twice, and stored local dates give the streaks. Several
 * tests set the time zone first, because the day of a timestamp depends on it.
 */
#include "history/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "history/history_file.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using sornak::test::TempDir;
using test::read_bytes;
using test::ScopedTimeZone;
using test::write_bytes;

TEST(StatsTest, DedupKey) {
    // The exact value is pinned because stats.json stores these keys: with another hash,
    // dictations already counted would look new and be counted again.
    EXPECT_EQ(dedup_key("", "abc"), "b63a1b308d38cbaa");
    EXPECT_EQ(dedup_key(" \t2024-03-05T09:05:07+01:00\n", "x"), dedup_key("2024-03-05T09:05:07+01:00", "x"));
    EXPECT_NE(dedup_key("t", " x"), dedup_key("t", "x"));  // the text is taken as it is
    // Both pairs join to "abc", so the key must also depend on where the timestamp ends and the
    // text begins.
    EXPECT_NE(dedup_key("ab", "c"), dedup_key("a", "bc"));
}

TEST(StatsTest, AddDictation) {
    ScopedTimeZone tz(test::kBerlinRule);
    Totals t;
    // Text with nothing but white space is refused, and the call leaves no key behind.
    EXPECT_FALSE(add_dictation(t, "2024-03-05T09:00:00+01:00", " \t\n", true, 3));
    EXPECT_TRUE(add_dictation(t, "2024-03-05T09:00:00+01:00", " two words ", true, 2.5));
    // The same ts and text again: not counted, even when timed.
    EXPECT_FALSE(add_dictation(t, "2024-03-05T09:00:00+01:00", " two words ", true, 4));
    // One second later makes a new key, so the same words count again. The 4 seconds are not added
    // because this dictation is not marked as timed.
    EXPECT_TRUE(add_dictation(t, "2024-03-05T09:00:01+01:00", " two words ", false, 4));
    // Zero, negative and non-finite seconds count as untimed even with the flag set. The number in
    // the text keeps the four keys apart, and each text has two words. "not a time" adds no day.
    for (const double secs : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(add_dictation(t, "not a time", "untimed " + std::to_string(secs), true, secs));
    // 23:30 UTC on the 5th is already the 6th in Berlin.
    EXPECT_TRUE(add_dictation(t, "2024-03-05T23:30:00Z", "late", true, 1));
    EXPECT_EQ(t.words, 2u + 2 + 4 * 2 + 1);
    // One timed, one untimed, four without usable seconds and the late one make 7. The timed ones
    // add 2.5 and 1 second, which gives 3.5.
    EXPECT_EQ(t.dictations, 7u);
    EXPECT_EQ(t.timed_dictations, 2u);
    EXPECT_EQ(t.audio_secs, 3.5);
    EXPECT_EQ(t.days, (std::set<std::string>{"2024-03-05", "2024-03-06"}));
    EXPECT_EQ(t.keys.size(), 7u);
    EXPECT_TRUE(t.keys.contains(dedup_key("2024-03-05T09:00:00+01:00", " two words ")));
}

TEST(StatsTest, FileLayoutAndRoundTrip) {
    TempDir dir;
    const fs::path path = dir.path() / "stats.json";
    // Pins the layout byte by byte: two-space indent, empty lists on one line and no newline at
    // the end.
    ASSERT_TRUE(save_totals(path, Totals{}).ok());
    EXPECT_EQ(read_bytes(path),
              "{\n  \"words\": 0,\n  \"dictations\": 0,\n  \"audio_secs\": 0.0,\n  \"timed_dictations\": 0,\n"
              "  \"days\": [],\n  \"imported\": false,\n  \"keys\": []\n}");

    Totals t;
    t.words = 12;
    t.dictations = 3;
    t.audio_secs = 12.5;
    t.timed_dictations = 2;
    // The days go in out of order, but the set sorts them, so the file lists the earlier one
    // first.
    t.days = {"2024-03-05", "2024-03-04"};
    t.imported = true;
    t.keys = {"b63a1b308d38cbaa"};
    ASSERT_TRUE(save_totals(path, t).ok());
    EXPECT_EQ(read_bytes(path),
              "{\n  \"words\": 12,\n  \"dictations\": 3,\n  \"audio_secs\": 12.5,\n  \"timed_dictations\": 2,\n"
              "  \"days\": [\n    \"2024-03-04\",\n    \"2024-03-05\"\n  ],\n  \"imported\": true,\n"
              "  \"keys\": [\n    \"b63a1b308d38cbaa\"\n  ]\n}");
    const auto back = load_totals(path);
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing the written text again covers every field of the file in one step.
    EXPECT_EQ(write_totals(*back), read_bytes(path));

    // Whole seconds keep a decimal part when written, although the loader also accepts a plain 7,
    // as LoadRules shows.
    t.audio_secs = 3;
    EXPECT_NE(write_totals(t).find("\"audio_secs\": 3.0,"), std::string::npos);
}

// Whatever the seconds became, the file written reads back: a null would make every later read
// fail and so lose all the statistics.
TEST(StatsTest, WrittenSecondsAlwaysReadBack) {
    TempDir dir;
    const fs::path path = dir.path() / "stats.json";
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // JSON has no infinity or NaN. Infinities are therefore written as the largest double of the
    // same sign, and NaN as 0.
    const struct {
        double secs;
        double read;
    } cases[] = {
        {12.5, 12.5}, {kMax, kMax}, {kInf, kMax}, {-kInf, -kMax}, {std::nan(""), 0.0},
    };
    for (const auto & c : cases) {
        Totals t;
        t.audio_secs = c.secs;
        ASSERT_TRUE(save_totals(path, t).ok());
        const auto back = load_totals(path);
        ASSERT_TRUE(back.ok()) << c.secs << ": " << back.error();
        EXPECT_EQ(back->audio_secs, c.read) << c.secs;
    }

    // Dictations whose seconds add up past the largest double.
    ScopedTimeZone tz(test::kBerlinRule);
    const fs::path history = dir.path() / "history.jsonl";
    // Starts again from empty totals, so the count of two below comes from these two calls alone.
    fs::remove(path);
    // The texts differ so that the second is no duplicate. Adding the largest double twice gives
    // infinity, which must be stored as the largest double again.
    for (const char * text : {"one", "two"}) {
        const auto updated = update_stats(history, "2024-03-05T09:00:00+01:00", text, kMax);
        ASSERT_TRUE(updated.ok()) << text << ": " << updated.error();
    }
    const auto back = load_totals(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->audio_secs, kMax);
    EXPECT_EQ(back->timed_dictations, 2u);
}

TEST(StatsTest, LoadRules) {
    TempDir dir;
    const fs::path path = dir.path() / "stats.json";
    const std::string prefix = "could not read " + path.string() + ": ";
    EXPECT_EQ(write_totals(*load_totals(path)), write_totals(Totals{}));  // missing: fresh
    // Missing fields keep their defaults, and unknown ones are ignored even with repeated keys
    // inside. Known fields are strict: 12.0 is no whole number, 1 is no boolean, a repeated
    // "words" is an error, and 18446744073709551616 is one more than 64 bits can hold. An empty
    // file is an error too, unlike a missing one.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"words": 5, "other": {"x": 1, "x": 2}, "days": ["b", "a", "b"]})", true},
        {R"(  {"audio_secs": 7}  )", true},
        {R"({"audio_secs": null})", false},
        {R"({"words": 12.0})", false},
        {R"({"words": -1})", false},
        {R"({"words": 18446744073709551616})", false},
        {R"({"words": 1, "words": 1})", false},
        {R"({"imported": 1})", false},
        {R"({"days": ["2024-03-05", 5]})", false},
        {R"({"keys": "abc"})", false},
        {R"([])", false},
        {R"({} {})", false},
        {"", false},
        {"{\"days\": [\"\xff\"]}", false},
    };
    for (const auto & c : cases) {
        write_bytes(path, c.text);
        const auto t = load_totals(path);
        EXPECT_EQ(t.ok(), c.ok) << c.text;
        if (!t.ok()) {
            // The parser's own words follow the prefix, so only the start of the message is
            // compared.
            EXPECT_EQ(t.error().rfind(prefix, 0), 0u) << t.error();
        }
    }
    write_bytes(path, R"({"words": 5, "other": {"x": 1, "x": 2}, "days": ["b", "a", "b"]})");
    const auto t = load_totals(path);
    EXPECT_EQ(t->words, 5u);
    EXPECT_EQ(t->days, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(stats_path("/d/history.jsonl"), fs::path("/d/stats.json"));
    // A bare file name gives a bare result, relative to the working directory like the history
    // itself.
    EXPECT_EQ(stats_path("history.jsonl"), fs::path("stats.json"));
}

TEST(StatsViewTest, FreshStatistics) {
    // The whole text is compared, so this also pins the names and the order of the keys.
    EXPECT_EQ(
        stats_view_json(stats_view(Totals{}, 2024y / 3 / 5)).dump(),
        R"({"words":0,"wordsLabel":"0","dictations":0,"dictationsLabel":"0","spokenLabel":"0m","spokenNote":"",)"
        R"("savedLabel":"0m","savedNote":"Compared with typing the same words at 40 words a minute.",)"
        R"("daysUsed":0,"currentStreak":0,"longestStreak":0,"streakLabel":"0 days","firstDay":"","imported":false})");
}

TEST(StatsViewTest, LabelsAndNotes) {
    // Seconds round to the nearest minute: 89.9 give 1.498 and so 1m, 90 give 1.5 and so 2m.
    // Negative and NaN become 0m. For 1e30 the minutes stop at the largest 64-bit number,
    // 18446744073709551615, which is the hours and 15 minutes shown.
    const struct {
        double audio_secs;
        const char * spoken;
    } spoken[] = {{89.9, "1m"}, {90, "2m"},           {3600, "1h 0m"},
                  {-30, "0m"},  {std::nan(""), "0m"}, {1e30, "307445734561825860h 15m"}};
    for (const auto & c : spoken) {
        Totals t;
        t.audio_secs = c.audio_secs;
        EXPECT_EQ(stats_view(t, 2024y / 3 / 5).spoken_label, c.spoken) << c.audio_secs;
    }
    // At 40 words a minute, 2420 words take 60.5 minutes, rounded to 61 and shown as 1h 1m; 7500
    // take 187.5, rounded to 188 and shown as 3h 8m.
    const struct {
        uint64_t words;
        const char * saved;
    } saved[] = {{19, "0m"}, {20, "1m"}, {2420, "1h 1m"}, {7500, "3h 8m"}};
    for (const auto & c : saved) {
        Totals t;
        t.words = c.words;
        EXPECT_EQ(stats_view(t, 2024y / 3 / 5).saved_label, c.saved) << c.words;
        EXPECT_EQ(stats_view(t, 2024y / 3 / 5).words_label, group_thousands(c.words));
    }
    // The note counts dictations minus timed ones, so 10 and 8 leave 2. It has its own singular
    // form and is empty when nothing is left.
    const struct {
        uint64_t dictations, timed;
        const char * note;
    } notes[] = {{10, 8, "2 imported dictations didn't record speaking time."},
                 {10, 9, "1 imported dictation didn't record speaking time."},
                 {10, 10, ""},
                 {1234, 0, "1,234 imported dictations didn't record speaking time."}};
    for (const auto & c : notes) {
        Totals t;
        t.dictations = c.dictations;
        t.timed_dictations = c.timed;
        EXPECT_EQ(stats_view(t, 2024y / 3 / 5).spoken_note, c.note);
    }
    // The argument is in minutes, and the hours part appears only from 60 on.
    EXPECT_EQ(format_duration(59), "59m");
    EXPECT_EQ(format_duration(125), "2h 5m");
}

TEST(StatsViewTest, Streaks) {
    Totals t;
    t.days = {"2024-03-01", "2024-03-02", "2024-03-04"};
    // A streak is current if it reaches today or yesterday. The run of the 4th therefore still
    // counts on the 5th but not on the 6th. Seen from the 3rd, the run of the 1st and 2nd counts,
    // and the later 4th does not disturb it.
    const struct {
        year_month_day today;
        uint64_t current;
        const char * label;
    } cases[] = {{2024y / 3 / 4, 1, "1 day"},
                 {2024y / 3 / 5, 1, "1 day"},
                 {2024y / 3 / 6, 0, "0 days"},
                 {2024y / 3 / 3, 2, "2 days"}};
    for (const auto & c : cases) {
        const StatsView v = stats_view(t, c.today);
        EXPECT_EQ(v.current_streak, c.current);
        EXPECT_EQ(v.streak_label, c.label);
        EXPECT_EQ(v.longest_streak, 2u);
        EXPECT_EQ(v.days_used, 3u);
        EXPECT_EQ(v.first_day, "Mar 1, 2024");
    }
    // Across a month and a year end; an entry that is no date counts as used but in no streak.
    t.days = {"2023-12-30", "2023-12-31", "2024-01-01", "2024-01-02", "2024-03-05", "someday"};
    StatsView v = stats_view(t, 2024y / 1 / 3);
    // 30 December to 2 January is four days in a row, and it is current on 3 January because it
    // reaches yesterday. "someday" is the sixth used entry.
    EXPECT_EQ(v.longest_streak, 4u);
    EXPECT_EQ(v.current_streak, 4u);
    EXPECT_EQ(v.days_used, 6u);
    EXPECT_EQ(v.first_day, "Dec 30, 2023");
    // "0000-bad" sorts first and is no date, so the first day stays empty instead of moving on to
    // the next entry. 2024 is a leap year, so 28 and 29 February and 1 March follow each other.
    t.days = {"0000-bad", "2024-02-28", "2024-02-29", "2024-03-01"};
    v = stats_view(t, 2024y / 3 / 1);
    EXPECT_EQ(v.longest_streak, 3u);
    EXPECT_EQ(v.current_streak, 3u);
    EXPECT_EQ(v.first_day, "");
}

// Days and "today" follow the local clock, also across midnight and a daylight-saving change.
TEST(StatsViewTest, LocalDaysAcrossMidnightAndDaylightSaving) {
    TempDir dir;
    test::ScopedEnv env("TAMSIK_CONFIG", (dir.path() / "config.json").string());
    ScopedTimeZone tz(test::kNewYorkRule);
    // The path comes from the configuration variable set above, and load_stats_view further down
    // finds the same files that way.
    const fs::path history = history_path();
    // New York moves from -05:00 to -04:00 at 02:00 on 10 March 2024.
    for (const auto & [ts, text] :
         std::vector<std::pair<const char *, const char *>>{{"2024-03-09T23:59:59-05:00", "before midnight"},
                                                            {"2024-03-10T00:00:00-05:00", "after midnight"},
                                                            {"2024-03-10T07:30:00Z", "03:30 EDT, after the change"},
                                                            {"2024-03-11T03:30:00Z", "23:30 EDT on the 10th"},
                                                            {"2024-03-11T23:30:00-04:00", "late on the 11th"}}) {
        // The offset in a timestamp does not decide its day: 03:30Z on the 11th is 23:30 on the
        // 10th in New York. Five dictations thus fall on three days.
        ASSERT_TRUE(update_stats(history, ts, text, 1.5).ok());
    }
    const auto totals = load_totals(stats_path(history));
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(totals->days, (std::set<std::string>{"2024-03-09", "2024-03-10", "2024-03-11"}));
    EXPECT_EQ(totals->timed_dictations, 5u);

    test::FakeShell shell;
    // Each moment is turned into a local date first. In the last case the 10th and 11th lie after
    // today, so they add nothing to the current streak, while the longest one stays 3.
    const struct {
        int64_t now;
        uint64_t current;
    } cases[] = {
        {1710218400, 3},  // 2024-03-12T00:40-04:00: the streak reaching yesterday still counts
        {1710215400, 3},  // 2024-03-11T23:50-04:00
        {1710304800, 0},  // 2024-03-13T00:40-04:00
        {1710045000, 1},  // 2024-03-09T23:30-05:00: the 9th only
    };
    for (const auto & c : cases) {
        shell.fixed_now = test::at_epoch(c.now);
        const auto v = load_stats_view(shell);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(v->current_streak, c.current) << c.now;
        EXPECT_EQ(v->longest_streak, 3u);
    }
}

TEST(StatsTest, UpdateCountsOnceAndKeepsFileOnFailure) {
    TempDir dir;
    const fs::path history = dir.path() / "history.jsonl";
    const fs::path stats = dir.path() / "stats.json";
    ScopedTimeZone tz("UTC0");
    auto t = update_stats(history, "2024-03-05T09:00:00+00:00", "hello world", 2);
    ASSERT_TRUE(t.ok());
    // The second call must leave these bytes as they are, and it still succeeds with the totals
    // unchanged.
    const std::string once = read_bytes(stats);
    t = update_stats(history, "2024-03-05T09:00:00+00:00", "hello world", 2);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->dictations, 1u);
    EXPECT_EQ(read_bytes(stats), once);

    // The save goes through a temporary file next to stats.json. With a directory in its place the
    // save fails, and the old statistics stay complete.
    fs::create_directory(dir.path() / "stats.json.tmp");
    t = update_stats(history, "2024-03-05T09:00:01+00:00", "again", 2);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "could not save " + stats.string() + ": Is a directory");
    EXPECT_EQ(read_bytes(stats), once);

    write_bytes(stats, "{\"words\": 12.0}");
    EXPECT_EQ(update_stats(history, "x", "y", 1).error().rfind("could not read " + stats.string() + ": ", 0), 0u);
    // Statistics that do not exist load as empty, so with the whole directory absent it is the
    // save that fails, not the read.
    EXPECT_EQ(update_stats(dir.path() / "absent" / "history.jsonl", "x", "y", 1).error(),
              "could not save " + (dir.path() / "absent" / "stats.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quorvel
