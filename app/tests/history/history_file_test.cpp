/*
 * Covers the dictation history, a file with one JSON object per line kept beside the config file.
 * Appending writes a line stamped with local time and its offset, then rewrites the file through
 * an atomic save once it has grown too long. Reading walks back from the end, skips lines it
 * cannot use and returns the newest rows first. The timestamp tests fix the time zone, since times
 * without an offset are read as local, and the append tests point TAMSIK_CONFIG into a temporary
 * folder so that the history lands there.
 */
#include "history/history_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/local_time.h"
#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::at_epoch;
using test::read_bytes;
using test::ScopedTimeZone;
using test::write_bytes;

constexpr int64_t k0805Z = 1709625907;  // 2024-03-05T08:05:07Z

// Every accepted spelling must give the same instant: 09:05:07+01:00 and 03:05:07-05:00 are both
// 08:05:07Z. Local times that the Berlin clock skips or shows twice are refused rather than
// guessed, and 23:59:60 counts as the second before midnight. The literal with the Unicode minus
// sign is split because a hex escape would otherwise swallow the digits 05.
TEST(HistoryTimestampTest, ParseForms) {
    ScopedTimeZone tz(test::kBerlinRule);
    const struct {
        const char * text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"2024-03-05T09:05:07+01:00", k0805Z},
        {" 2024-03-05t09:05:07+01:00\n", k0805Z},
        {"2024-03-05 08:05:07.999Z", k0805Z},  // the fraction is dropped
        {"2024-03-05T08:05:07z", k0805Z},
        {"2024-03-05T03:05:07-05:00", k0805Z},
        {"2024-03-05T03:05:07\xe2\x88\x92"
         "05:00",
         k0805Z},
        {"2024-03-05T09:05:07", k0805Z},  // local time (+01:00 in March)
        {"2024-03-05T09:05:07.25", k0805Z},
        {"2024-03-31T03:00:00", 1711846800},    // the first local time after the spring gap
        {"2024-10-27T03:00:00", 1729994400},    // the first after the autumn overlap
        {"2016-12-31T23:59:60Z", 1483228799},   // a leap second
        {"2024-03-31T02:30:00", std::nullopt},  // inside the spring gap
        {"2024-10-27T02:30:00", std::nullopt},  // inside the autumn overlap: two instants
        {"2024-03-05", std::nullopt},
        {"2024-03-05T09:05:07+0100", std::nullopt},
        {"2024-03-05T09:05:07+24:00", std::nullopt},
        {"2024-03-05T09:05:07+01:60", std::nullopt},
        {"2024-02-30T09:05:07Z", std::nullopt},
        {"2024-03-05T24:00:00Z", std::nullopt},
        {"2024-03-05T09:05:07.Z", std::nullopt},
        {"2024-03-05T09:05:07Z x", std::nullopt},
        {"2024-03-05 09:05:07", std::nullopt},  // a local time needs the T
        {"", std::nullopt},
    };
    // An empty optional stands for a refused text, so accepted and refused forms share one
    // comparison.
    for (const auto & c : cases) EXPECT_EQ(parse_history_ts(c.text), c.seconds) << c.text;
}

// Checks both directions, so that what is written reads back as the same second. In a POSIX zone
// rule the sign is reversed: -5:30 means east of UTC, which turns 08:05:07Z into 13:35:07+05:30.
// UTC itself is written as +00:00, not Z.
TEST(HistoryTimestampTest, WrittenWithLocalOffset) {
    const struct {
        const char * rule;
        int64_t seconds;
        const char * text;
    } cases[] = {
        {test::kBerlinRule, k0805Z, "2024-03-05T09:05:07+01:00"},
        {test::kBerlinRule, 1719824400, "2024-07-01T11:00:00+02:00"},
        {"UTC0", k0805Z, "2024-03-05T08:05:07+00:00"},
        {test::kNewYorkRule, k0805Z, "2024-03-05T03:05:07-05:00"},
        {"<+0530>-5:30", k0805Z, "2024-03-05T13:35:07+05:30"},
    };
    for (const auto & c : cases) {
        ScopedTimeZone tz(c.rule);
        EXPECT_EQ(format_history_ts(c.seconds), c.text);
        EXPECT_EQ(parse_history_ts(c.text), c.seconds) << c.text;
    }
}

// Words are runs of characters between Unicode white space, so Japanese text without spaces counts
// as one word. Some literals are split because the letters b and c after a hex escape would be
// read as more hex digits.
TEST(HistoryTextTest, WordsAndThousands) {
    const struct {
        const char * text;
        uint64_t words;
    } words[] = {
        {"", 0},
        {" \t\n ", 0},
        {"one", 1},
        {"  two   words ", 2},
        {"a\xc2\xa0"
         "b\xe3\x80\x80"
         "c",
         3},  // no-break space and ideographic space separate words
        {"a\xe2\x80\x8b"
         "b",
         1},  // a zero-width space is not white space
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e caf\xc3\xa9", 2},
    };
    for (const auto & c : words) EXPECT_EQ(count_words(c.text), c.words) << c.text;

    // Covers both sides of the first comma, 999 and 1,000, and the largest value, whose 20 digits
    // need six commas.
    const struct {
        uint64_t n;
        const char * text;
    } groups[] = {{0, "0"},          {999, "999"},           {1000, "1,000"},
                  {12345, "12,345"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto & c : groups) EXPECT_EQ(group_thousands(c.n), c.text);
}

// Only the file name is replaced and the folder is kept. An empty path and a bare "/" name no
// file, and both give the relative history.jsonl.
TEST(HistoryPathTest, BesideConfigFile) {
    const struct {
        const char *config, *history;
    } cases[] = {{"/d/Quorvel/config.json", "/d/Quorvel/history.jsonl"},
                 {"rel/my.json", "rel/history.jsonl"},
                 {"config.json", "history.jsonl"},
                 {"", "history.jsonl"},
                 {"/", "history.jsonl"},
                 {"/config.json", "/history.jsonl"}};
    for (const auto & c : cases) EXPECT_EQ(history_path_for(c.config), fs::path(c.history)) << c.config;

    TempDir dir;
    // The folder "elsewhere" does not exist: working out the path does not depend on it.
    test::ScopedEnv env("TAMSIK_CONFIG", (dir.path() / "elsewhere" / "c.json").string());
    EXPECT_EQ(history_path(), dir.path() / "elsewhere" / "history.jsonl");
}

TEST(HistoryRowsTest, NewestObjectRowsFirst) {
    std::string file;
    for (int i = 0; i < 250; ++i) file += "{\"text\":\"row " + std::to_string(i) + "\"}\n";
    // The tail mixes blank lines, broken lines, valid JSON that is not an object, a CRLF ending
    // and a last line without a line feed. The last two are still good rows.
    file +=
        "\n   \nnot json\n[1,2]\n\"text\"\n{\"text\":\"bad \xff\"}\n{\"text\":\"crlf\"}\r\n{\"text\":\"unterminated\"}";
    size_t damaged = 0;
    const auto rows = recent_history_rows(file, &damaged);
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0]["text"], "unterminated");
    EXPECT_EQ(rows[1]["text"], "crlf");
    EXPECT_EQ(rows[2]["text"], "row 249");
    // The two good rows of the tail and the 198 rows from 249 down to 52 make up the limit of 200.
    EXPECT_EQ(rows[199]["text"], "row 52");
    // The array and the bare string are valid JSON, so they are passed over without being counted
    // as damaged.
    EXPECT_EQ(damaged, 2u);  // "not json" and the line that is not UTF-8

    // A ts that is not a string, like one that is missing, reads as empty instead of failing.
    EXPECT_EQ(history_entry_fields(HistoryRow::parse(R"({"ts": 5, "text": "x", "mode": "m"})")),
              (std::pair<std::string, std::string>{"", "x"}));
    EXPECT_EQ(history_entry_fields(HistoryRow::parse("{}")), (std::pair<std::string, std::string>{"", ""}));
}

// Timestamps that cannot be parsed sort before all valid ones and tie with each other. Ties answer
// false both ways round, which std::sort requires of its comparison.
TEST(HistoryRowsTest, SortOrder) {
    ScopedTimeZone tz("UTC0");
    const auto row = [](const char * ts) { return HistoryRow{{"ts", ts}}; };
    EXPECT_TRUE(compare_history_entries(row("bad"), row("2024-01-01T00:00:00Z")));
    EXPECT_FALSE(compare_history_entries(row("2024-01-01T00:00:00Z"), row("bad")));
    EXPECT_FALSE(compare_history_entries(row("bad"), row("also bad")));
    EXPECT_TRUE(compare_history_entries(row("2024-01-01T00:00:00Z"), row("2024-01-01T00:00:01+00:00")));
    // Equal whole seconds: neither sorts first.
    EXPECT_FALSE(compare_history_entries(row("2024-01-01T01:00:00.9+01:00"), row("2024-01-01T00:00:00Z")));
    // 01:00:00.9+01:00 is 00:00:00.9Z, and dropping the fraction makes it equal to the other row.
    EXPECT_FALSE(compare_history_entries(row("2024-01-01T00:00:00Z"), row("2024-01-01T01:00:00.9+01:00")));
}

// The later members are built from dir_, so it must stay declared first. The Berlin rule gives the
// +01:00 seen in the expected lines.
class AppendHistoryTest : public ::testing::Test {
  protected:
    TempDir dir_;
    fs::path history_ = dir_.path() / "history.jsonl";
    test::ScopedEnv env_{"TAMSIK_CONFIG", (dir_.path() / "config.json").string()};
    ScopedTimeZone tz_{test::kBerlinRule};

    // Takes any JSON value rather than a number, so that negative and fractional limits can be
    // tried.
    static AppConfig with_max(const AppConfig & max) { return AppConfig{{"history_max", max}}; }
    // The range includes from and leaves out to: lines(0, 250) writes rows 0 to 249.
    static std::string lines(int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += "{\"text\":\"" + std::to_string(i) + "\"}\n";
        return text;
    }
    // Counts line feeds, so blank lines are included and an unterminated last line is not.
    size_t line_count() const {
        const std::string text = read_bytes(history_);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

// The line feed inside the text is escaped, which keeps the entry on one line, while the accented
// letter stays as plain UTF-8. The comparison also fixes the order of the keys.
TEST_F(AppendHistoryTest, WritesOneCompactLine) {
    const auto ts = append_history(default_config(), "h\xc3\xa9llo \"q\"\n", 1260, at_epoch(k0805Z));
    ASSERT_TRUE(ts.ok()) << ts.error();
    EXPECT_EQ(*ts, "2024-03-05T09:05:07+01:00");
    EXPECT_EQ(read_bytes(history_),
              "{\"ts\":\"2024-03-05T09:05:07+01:00\",\"mode\":\"dictate\",\"text\":\"h\xc3\xa9llo \\\"q\\\"\\n\","
              "\"ms\":1260}\n");
}

// The file may run 50 lines over the limit before it is cut back, which avoids a rewrite on every
// append. With a limit of 200, 249 + 1 = 250 lines stay, but 250 + 1 = 251 are cut to 200; with 3,
// 54 lines are over 53 and become 3. A negative or fractional limit is treated as 200.
TEST_F(AppendHistoryTest, TrimRule) {
    const struct {
        AppConfig max;
        int before;    // lines in the file before the append
        size_t after;  // lines after it
    } cases[] = {
        {200, 249, 250}, {200, 250, 200}, {3, 53, 3}, {-5, 250, 200}, {2.5, 250, 200}, {0, 49, 50},
    };
    for (const auto & c : cases) {
        write_bytes(history_, lines(0, c.before));
        ASSERT_TRUE(append_history(with_max(c.max), "new", 1, at_epoch(k0805Z)).ok());
        EXPECT_EQ(line_count(), c.after) << c.max << " " << c.before;
        const std::string text = read_bytes(history_);
        EXPECT_NE(text.find("\"text\":\"new\""), std::string::npos);  // the newest line always stays
    }
    // With history_max 0 the rewrite leaves one line feed.
    write_bytes(history_, lines(0, 50));
    // The 51 lines exceed 0 + 50, so the rewrite drops even the new entry, though the append still
    // reports success.
    ASSERT_TRUE(append_history(with_max(0), "new", 1, at_epoch(k0805Z)).ok());
    EXPECT_EQ(read_bytes(history_), "\n");

    // Blank lines do not count, and vanish at a rewrite; the kept lines are the newest.
    write_bytes(history_, "\n\n" + lines(0, 52) + "\n\n");
    // 52 old lines and the new one make 53, just over 2 + 50, so the file is rewritten with row 51
    // and the new entry.
    ASSERT_TRUE(append_history(with_max(2), "new", 1, at_epoch(k0805Z)).ok());
    EXPECT_EQ(
        read_bytes(history_),
        "{\"text\":\"51\"}\n{\"ts\":\"2024-03-05T09:05:07+01:00\",\"mode\":\"dictate\",\"text\":\"new\",\"ms\":1}\n");
}

TEST_F(AppendHistoryTest, FailedTrimLeavesFileWhole) {
    const std::string before = lines(0, 250);
    write_bytes(history_, before);
    // Takes the name of the temporary used by the rewrite. The append does not need it, so only
    // the trim fails.
    fs::create_directory(dir_.path() / "history.json.tmp");
    const auto ts = append_history(default_config(), "new", 1, at_epoch(k0805Z));
    // An error here does not mean that the entry is missing: it was appended before the trim, and
    // a caller that tried again would write it twice.
    ASSERT_FALSE(ts.ok());
    EXPECT_EQ(ts.error(), "history trim: could not save " + history_.string() + ": Is a directory");
    // Nothing lost: every old line and the appended one are there.
    const std::string after = read_bytes(history_);
    // The unchanged beginning together with 251 line feeds shows that the new line was added after
    // the old ones.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(line_count(), 251u);
}

TEST_F(AppendHistoryTest, DamagedLineDoesNotStopTheHistory) {
    // Two damaged lines, two good ones and two appends make six, far below the trim point, so the
    // damaged lines stay in the file and are only skipped on reading.
    write_bytes(history_, "{\"text\":\"bad \xff\"}\nnot json\n" + lines(0, 2));
    ASSERT_TRUE(append_history(default_config(), "first", 1, at_epoch(k0805Z)).ok());
    ASSERT_TRUE(append_history(default_config(), "second", 1, at_epoch(k0805Z)).ok());
    const auto rows = recent_history_rows(read_bytes(history_));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["text"], "second");
    EXPECT_EQ(rows[3]["text"], "0");
}

TEST_F(AppendHistoryTest, OpenFailure) {
    // A folder at the history path makes the open itself fail; the prefix "history open" tells
    // this apart from a failed trim, where the entry is already written.
    fs::create_directory(history_);
    const auto ts = append_history(default_config(), "x", 1, at_epoch(k0805Z));
    ASSERT_FALSE(ts.ok());
    EXPECT_EQ(ts.error(), "history open: Is a directory");

    // The folder is created when missing.
    test::ScopedEnv env("TAMSIK_CONFIG", (dir_.path() / "new" / "deeper" / "config.json").string());
    ASSERT_TRUE(append_history(default_config(), "x", 1, at_epoch(k0805Z)).ok());
    EXPECT_TRUE(fs::exists(dir_.path() / "new" / "deeper" / "history.jsonl"));
}

}  // namespace
}  // namespace quorvel
