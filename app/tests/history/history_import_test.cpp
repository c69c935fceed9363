/*
 * Runs the import of older history files on real files in a temporary directory, then checks the
 * report, history.jsonl, stats.json and the log. Rows go from the paths in TAMSIK_IMPORT through a
 * merge with the current history into one sorted file, while the statistics take the counts and
 * the mark that an import ran. The fixture points TAMSIK_CONFIG into its directory, which is how
 * the import finds both files without being passed a path. Tests that import twice rely on the
 * files the first run left behind.
 */
#include "history/history_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/stats.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::run_isolated;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// Builds one history line at day_minute minutes after midnight UTC, so 500 is 08:20 and 600 is
// 10:00. The text goes into the JSON unescaped and must hold no quotes or backslashes. Tests
// compare these bytes with the rewritten history, so key order and spacing count.
std::string row(int day_minute, const std::string & text) {
    return std::format(R"({{"ts":"2024-03-05T{:02}:{:02}:00+00:00","mode":"dictate","text":"{}","ms":10}})",
                       day_minute / 60, day_minute % 60, text) +
           "\n";
}

// Member order matters: dir_ comes first because the paths and the environment values are built
// from it. The import variable starts without a value, and tests that need older files set it
// themselves.
class HistoryImportTest : public ::testing::Test {
  protected:
    TempDir dir_;
    fs::path config_ = dir_.path() / "data" / "config.json";
    fs::path history_ = dir_.path() / "data" / "history.jsonl";
    fs::path stats_ = dir_.path() / "data" / "stats.json";
    test::ScopedEnv config_env_{"TAMSIK_CONFIG", config_.string()};
    test::ScopedEnv import_env_{"TAMSIK_IMPORT", std::nullopt};
    // With UTC as local time, the day counted for a row equals the date written in its +00:00
    // timestamp.
    test::ScopedTimeZone tz_{"UTC0"};

    HistoryImportTest() { fs::create_directory(dir_.path() / "data"); }

    // Writes an older file beside the data directory, not in it, and returns the path to put into
    // TAMSIK_IMPORT.
    fs::path older(const std::string & name, const std::string & text) {
        const fs::path p = dir_.path() / name;
        write_bytes(p, text);
        return p;
    }
    static std::string report(const ImportReport & r) { return import_report_json(r).dump(); }
    // Folds success and failure into one string, so a single comparison also shows the error text
    // when an import fails unexpectedly.
    static std::string report_of(const Result<ImportReport> & r) { return r ? report(*r) : "error: " + r.error(); }
};

TEST_F(HistoryImportTest, FirstStartWithNothing) {
    // The import runs in a child process so that its log can be compared in full; the files it
    // writes stay visible here.
    const auto child = run_isolated({}, [] { return import_history().ok() ? 0 : 1; });
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "[stats] import: 0 files, 0 rows found, 0 imported, 0 duplicates\n");
    Totals expected;
    // Finding nothing still counts as having imported, otherwise the first-run import would repeat
    // at later starts.
    expected.imported = true;
    EXPECT_EQ(read_bytes(stats_), write_totals(expected));
    EXPECT_FALSE(fs::exists(history_));
}

TEST_F(HistoryImportTest, CountsCurrentHistoryWithoutRewritingIt) {
    // A blank line and a line that is no JSON come before 30 rows of two words each, which gives
    // 60 words. The report stays at zero because it covers only the older files, not the current
    // history.
    std::string file = "\nnot json\n";
    for (int i = 0; i < 30; ++i) file += row(i, "dictation " + std::to_string(i));
    write_bytes(history_, file);
    EXPECT_EQ(report_of(import_history()), R"({"files":0,"found":0,"imported":0,"duplicates":0})");
    EXPECT_EQ(read_bytes(history_), file);  // not rewritten: even its bad lines stay
    const auto totals = load_totals(stats_);
    EXPECT_EQ(totals->dictations, 30u);
    // History rows carry no speaking time, so all 30 count as untimed and turn up in the note
    // checked below.
    EXPECT_EQ(totals->timed_dictations, 0u);
    EXPECT_EQ(totals->words, 60u);
    test::FakeShell shell;
    EXPECT_EQ(load_stats_view(shell)->spoken_note, "30 imported dictations didn't record speaking time.");
}

TEST_F(HistoryImportTest, MergesOlderFilesOnceAndSorts) {
    write_bytes(history_, row(600, "current") + "garbage\n");
    const fs::path a = older("a.jsonl", row(500, "from a") + row(600, "current") + R"({"text":"no time"})" + "\n" +
                                            R"({"ts":"2024-03-05T01:00:00Z","text":"  "})" + "\n");
    const fs::path b = older("b.jsonl", row(700, "from b") + "[1]\n" + row(500, "from a"));
    fs::create_symlink(a, dir_.path() / "link.jsonl");
    fs::create_directory(dir_.path() / "folder");
    // The list mixes in spaces, empty entries, the current history itself, a symlink to a.jsonl,
    // a.jsonl a second time, a folder and a missing path. None of these adds to the file count or
    // stops the import.
    test::ScopedEnv env("TAMSIK_IMPORT", " " + a.string() + " ; ;" + history_.string() + ";" + b.string() + ";" +
                                             (dir_.path() / "link.jsonl").string() + ";" + a.string() + ";" +
                                             (dir_.path() / "folder").string() + ";" +
                                             (dir_.path() / "missing").string());
    // Only a and b count as files. From a come three rows, as the one with blank text is left out,
    // and from b two, making 5 found. "current" and the second "from a" are duplicates, which
    // leaves 3 imported. The rewrite also drops the garbage line.
    EXPECT_EQ(report_of(import_history()), R"({"files":2,"found":5,"imported":3,"duplicates":2})");
    // Rows without a time first, then by time; the current row before imported ones of its second.
    EXPECT_EQ(read_bytes(history_), std::string(R"({"text":"no time"})") + "\n" + row(500, "from a") +
                                        row(600, "current") + row(700, "from b"));
    auto totals = load_totals(stats_);
    // One current row plus three imported ones; the row without a time is counted but adds no day.
    EXPECT_EQ(totals->dictations, 4u);
    EXPECT_TRUE(totals->imported);
    EXPECT_EQ(totals->days, std::set<std::string>{"2024-03-05"});

    // Again: nothing new.
    const std::string history_before = read_bytes(history_);
    EXPECT_EQ(report_of(import_history()), R"({"files":2,"found":5,"imported":0,"duplicates":5})");
    EXPECT_EQ(read_bytes(history_), history_before);
}

TEST_F(HistoryImportTest, HistoryMaxCutsButEveryRowIsCounted) {
    write_bytes(config_, R"({"history_max": 200})");
    std::string current, old;
    // The 150 current rows start at minute 300 and the 200 old ones end at minute 199, so the old
    // rows sort first. Keeping the newest 200 of 350 leaves old 150 to old 199 and the current
    // rows, hence "old 150" on the first line.
    for (int i = 0; i < 150; ++i) current += row(300 + i, "current " + std::to_string(i));
    for (int i = 0; i < 200; ++i) old += row(i, "old " + std::to_string(i));
    write_bytes(history_, current);
    test::ScopedEnv env("TAMSIK_IMPORT", older("old.jsonl", old).string());
    EXPECT_EQ(report_of(import_history()), R"({"files":1,"found":200,"imported":200,"duplicates":0})");
    const std::string text = read_bytes(history_);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    EXPECT_EQ(text.substr(0, row(150, "old 150").size()), row(150, "old 150"));
    EXPECT_EQ(load_totals(stats_)->dictations, 350u);

    // A row cut away earlier is a duplicate for the report but rejoins the history.
    write_bytes(config_, R"({"history_max": 1000})");
    EXPECT_EQ(report_of(import_history()), R"({"files":1,"found":200,"imported":0,"duplicates":200})");
    const std::string again = read_bytes(history_);
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 350);
}

TEST_F(HistoryImportTest, FailuresKeepEverythingAsItWas) {
    write_bytes(history_, row(600, "current"));
    test::ScopedEnv env("TAMSIK_IMPORT", older("old.jsonl", row(500, "older")).string());

    // A directory under the temporary file's name makes the save fail before history.jsonl is
    // touched.
    fs::create_directory(dir_.path() / "data" / "history.json.tmp");
    EXPECT_EQ(report_of(import_history()), "error: could not save " + history_.string() + ": Is a directory");
    EXPECT_EQ(read_bytes(history_), row(600, "current"));
    EXPECT_FALSE(fs::exists(stats_));  // not marked imported: the next start tries again
    fs::remove(dir_.path() / "data" / "history.json.tmp");

    // A null number makes the statistics unreadable, and the import gives up before it merges the
    // older row. Only the start of the message is compared, since the parser's own words follow.
    write_bytes(stats_, R"({"audio_secs": null})");
    EXPECT_EQ(report_of(import_history()).rfind("error: could not read " + stats_.string() + ": ", 0), 0u);
    EXPECT_EQ(read_bytes(history_), row(600, "current"));

    // The first-run import logs what stops it, and skips once the statistics say it ran.
    const auto child = run_isolated({}, [] {
        first_run_import();
        return 0;
    });
    EXPECT_EQ(child.output.rfind("[stats] could not read " + stats_.string() + ": ", 0), 0u) << child.output;
    // TAMSIK_IMPORT still names the older file here, so unchanged bytes prove that the imported
    // mark alone stops the first-run import.
    Totals done;
    done.imported = true;
    write_bytes(stats_, write_totals(done));
    first_run_import();
    EXPECT_EQ(read_bytes(history_), row(600, "current"));
    EXPECT_EQ(read_bytes(stats_), write_totals(done));
}

TEST_F(HistoryImportTest, FirstRunImports) {
    write_bytes(history_, row(600, "current"));
    first_run_import();
    EXPECT_TRUE(load_totals(stats_)->imported);
    EXPECT_EQ(load_totals(stats_)->dictations, 1u);
}

TEST_F(HistoryImportTest, CommandRepliesAndSendsHistory) {
    write_bytes(history_, row(600, "current words"));
    test::FakeShell shell;
    // The clock stands at the row's own time, so its two words count as today's and the streak is
    // 1.
    shell.fixed_now = test::at_epoch(1709632800);  // 2024-03-05T10:00:00Z
    const auto reply = stats_import(shell);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["report"].dump(), R"({"files":0,"found":0,"imported":0,"duplicates":0})");
    EXPECT_EQ((*reply)["view"].dump(), stats_view_json(*load_stats_view(shell)).dump());
    EXPECT_EQ((*reply)["view"]["currentStreak"], 1);
    EXPECT_EQ(reply->begin().key(), "report");
    // The command sends one event, for the history; the new statistics travel back in the reply
    // instead.
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "history-changed");
    EXPECT_EQ(shell.events[0].second["wordsLine"], "2 words dictated today");

    // An empty stats.json is no valid JSON, so the command fails and must send no event.
    write_bytes(stats_, "");
    shell.events.clear();
    EXPECT_FALSE(stats_import(shell).ok());
    EXPECT_TRUE(shell.events.empty());
}

TEST(ImportPathsTest, Split) {
    // Entries are split at semicolons and trimmed of spaces and tabs, and empty ones are dropped;
    // the space inside "/b c" stays.
    EXPECT_EQ(split_import_paths(" /a/h.jsonl ; ;\t/b c/h.jsonl;;"),
              (std::vector<std::string>{"/a/h.jsonl", "/b c/h.jsonl"}));
    EXPECT_TRUE(split_import_paths("").empty());
    EXPECT_TRUE(split_import_paths(" ; ").empty());
    EXPECT_TRUE(read_history_file("/nonexistent/history.jsonl").empty());
}

}  // namespace
}  // namespace quorvel
