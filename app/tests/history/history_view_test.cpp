/*
 * Checks how history.jsonl becomes the list of rows and the two summary lines shown to the user.
 * The view reads the file named through TAMSIK_CONFIG, takes the clock and the search text from
 * the fake shell, and is compared as JSON text or field by field. Time zone and clock are fixed,
 * since both the shown times and the choice of today's rows depend on them. Other tests cover
 * files that are missing, unreadable or damaged, and the event that carries the view.
 */
#include "history/history_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_shell.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::write_bytes;

constexpr int64_t kNoon = 1709636400;  // 2024-03-05T12:00:00+01:00

// The members set up the directory, environment and time zone before a test body runs; the tests
// then change only the history file and the shell's query or lock flag.
class HistoryViewTest : public ::testing::Test {
  protected:
    HistoryViewTest() { shell_.fixed_now = test::at_epoch(kNoon); }

    TempDir dir_;
    fs::path history_ = dir_.path() / "history.jsonl";
    // The configuration file need not exist: its path alone decides where history.jsonl is looked
    // for.
    test::ScopedEnv env_{"TAMSIK_CONFIG", (dir_.path() / "config.json").string()};
    test::ScopedTimeZone tz_{test::kBerlinRule};
    test::FakeShell shell_;

    // Gives the serialized view or the error text, so one comparison covers both outcomes.
    std::string view_text() {
        const auto view = history_view(shell_);
        return view ? write_history_view(*view) : "error: " + view.error();
    }
    std::string lines_of(const std::vector<std::string> & texts) {
        std::string file;
        for (const auto & t : texts) file += R"({"ts":"2024-03-05T10:00:00+01:00","text":")" + t + "\"}\n";
        return file;
    }
};

TEST_F(HistoryViewTest, RowsNewestFirstWithMeta) {
    // Newest first means the reverse of file order, not a sort by time: the 09:05 row is last in
    // the file and comes first, ahead of the 23:59 one. Negative or missing ms shows as 0.0s, 1250
    // as 1.2s and 1260 as 1.3s. A number as text is shown as its digits, null as an empty text,
    // and a row without a timestamp has no time in its meta line.
    write_bytes(
        history_,
        "{\"ts\":\"2024-03-04T12:30:00+01:00\",\"mode\":\"dictate\",\"text\":\"two words\",\"ms\":-5}\n"
        "{\"ts\":\"2024-03-05T00:30:00+01:00\",\"text\":\"one\",\"ms\":1250}\n"
        "not json\n"
        "{\"ts\":\"2024-03-05T02:00:00Z\",\"text\":\"Caf\\u00e9 \\u00c9COLE\",\"ms\":999.5}\n"
        "{\"text\":null}\n"
        "{\"ts\":\"2024-03-05T23:59:00+01:00\",\"text\":42}\n"
        "{\"ts\":\"2024-03-05T09:05:07+01:00\",\"mode\":\"dictate\",\"text\":\"well, hello there\",\"ms\":1260}\n");
    const std::string dot = "  \xc2\xb7  ";
    // Today's rows have 1, 2, 1 and 3 words, which makes 7. The row of 4 March and the one without
    // a time add nothing, while 02:00Z is 03:00 in Berlin and belongs to today.
    const std::string tail = R"(],"wordsLine":"7 words dictated today","savedLine":"0m estimated typing time saved"})";
    const std::string hello = R"({"rawText":"well, hello there","quote":"\"well, hello there\"","meta":"9:05 AM)" +
                              dot + "3 words" + dot + "1.3s\"}";
    EXPECT_EQ(view_text(),
              R"({"rows":[)" + hello + R"(,{"rawText":"42","quote":"\"42\"","meta":"11:59 PM)" + dot + "1 word" + dot +
                  "0.0s\"}" + R"(,{"rawText":"","quote":"\"\"","meta":"0 words)" + dot + "0.0s\"}" +
                  ",{\"rawText\":\"Caf\xc3\xa9 \xc3\x89"
                  "COLE\",\"quote\":\"\\\"Caf\xc3\xa9 \xc3\x89"
                  "COLE\\\"\",\"meta\":\"3:00 AM" +
                  dot + "2 words" + dot + "1.0s\"}" + R"(,{"rawText":"one","quote":"\"one\"","meta":"12:30 AM)" + dot +
                  "1 word" + dot + "1.2s\"}" + R"(,{"rawText":"two words","quote":"\"two words\"","meta":"12:30 PM)" +
                  dot + "2 words" + dot + "0.0s\"}" + tail);

    // The search keeps today's total and matches the trimmed, lower-cased query anywhere.
    shell_.query = "  HeLLo ";
    EXPECT_EQ(view_text(), R"({"rows":[)" + hello + tail);
    shell_.query =
        "\xc3\xa9"
        "cole";  // école matches ÉCOLE
    const auto view = history_view(shell_);
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(view->rows.size(), 1u);
    EXPECT_EQ(view->rows[0].raw_text,
              "Caf\xc3\xa9 \xc3\x89"
              "COLE");
    // A query that is empty after trimming filters nothing, so all six readable rows return.
    shell_.query = " \t ";
    EXPECT_EQ(history_view(shell_)->rows.size(), 6u);
}

// The search lower-cases beyond ASCII even where the C library has no UTF-8 locale.
TEST_F(HistoryViewTest, SearchNeedsNoLocale) {
    // Only case is folded, not accents: école finds the first row but not "ecole", and ECOLE finds
    // the last row but not the first. Each query therefore matches exactly one row.
    write_bytes(history_, lines_of({"Caf\\u00e9 \\u00c9COLE", "\\u0421\\u041e\\u0424\\u0418\\u042f", "ecole"}));
    // The child runs with the C locale and a locale path that does not exist, and hands back its
    // number of mismatches as the exit code.
    const auto r = sornak::test::run_isolated({{"LOCPATH", "/nonexistent"}, {"LC_ALL", "C"}}, [&] {
        int failures = 0;
        const struct {
            const char * query;
            size_t rows;
        } cases[] = {{"\xc3\xa9"
                      "cole",
                      1},
                     {"\xd1\x81\xd0\xbe\xd1\x84", 1},  // соф finds СОФИЯ
                     {"ECOLE", 1}};
        for (const auto & c : cases) {
            shell_.query = c.query;
            const auto view = history_view(shell_);
            if (!view || view->rows.size() != c.rows) ++failures;
        }
        return failures;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(HistoryViewTest, TodayTotals) {
    // Saved time is the words divided by 40 a minute, rounded to whole minutes: 19 give 0.475 and
    // so 0m, 20 give 0.5 and so 1m, 12,345 give 308.6 and so 309m. This line stays in minutes and
    // has no hours part.
    const struct {
        int words;
        const char *words_line, *saved_line;
    } cases[] = {
        {1, "1 word dictated today", "0m estimated typing time saved"},
        {19, "19 words dictated today", "0m estimated typing time saved"},
        {20, "20 words dictated today", "1m estimated typing time saved"},
        {60, "60 words dictated today", "2m estimated typing time saved"},
        {12345, "12,345 words dictated today", "309m estimated typing time saved"},
    };
    for (const auto & c : cases) {
        std::string text;
        for (int i = 0; i < c.words; ++i) text += "w ";
        write_bytes(history_, lines_of({text}));
        const auto view = history_view(shell_);
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(view->words_line, c.words_line);
        EXPECT_EQ(view->saved_line, c.saved_line);
    }

    // Only the newest 200 rows are read: they count towards today, older ones are not found.
    std::vector<std::string> texts(50, "old");
    // Growing the vector appends 200 "new" after the 50 "old", so the old rows lie just outside
    // the newest 200.
    texts.resize(250, "new");
    write_bytes(history_, lines_of(texts));
    EXPECT_EQ(history_view(shell_)->words_line, "200 words dictated today");
    shell_.query = "old";
    EXPECT_TRUE(history_view(shell_)->rows.empty());
}

TEST_F(HistoryViewTest, MissingFileAndBrokenLock) {
    const std::string empty =
        R"({"rows":[],"wordsLine":"0 words dictated today","savedLine":"0m estimated typing time saved"})";
    EXPECT_EQ(view_text(), empty);
    fs::create_directory(history_);  // unreadable
    EXPECT_EQ(view_text(), empty);
    // A history that cannot be read gives an empty view, but a broken query lock is reported as an
    // error.
    shell_.query_lock_broken = true;
    EXPECT_EQ(view_text(), "error: " + std::string(kPoisonedLock));
}

TEST_F(HistoryViewTest, DamagedLinesSkippedAndLoggedOnce) {
    // The middle line holds a lone first byte of a two-byte character, which is not valid UTF-8.
    // The view is built twice, yet the expected log has one line, so repeated views do not flood
    // it.
    write_bytes(history_, lines_of({"first"}) + "{\"text\":\"\xc3\"}\n" + lines_of({"second"}));
    const auto child = sornak::test::run_isolated({}, [&] {
        for (int i = 0; i < 2; ++i) {
            const auto view = history_view(shell_);
            if (!view || view->rows.size() != 2 || view->rows[0].raw_text != "second") return 1;
        }
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "[stats] " + history_.string() + ": skipping lines that are not valid UTF-8 or not JSON\n");
}

TEST_F(HistoryViewTest, EventCarriesTheView) {
    write_bytes(history_, lines_of({"hi"}));
    const auto view = history_view(shell_);
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(emit_history_changed(shell_, *view).ok());
    // Building the view sends nothing by itself; the single event comes from emit_history_changed,
    // and its payload equals the serialized view.
    ASSERT_EQ(shell_.events.size(), 1u);
    EXPECT_EQ(shell_.events[0].first, "history-changed");
    EXPECT_EQ(shell_.events[0].second.dump(), write_history_view(*view));
}

}  // namespace
}  // namespace quorvel
