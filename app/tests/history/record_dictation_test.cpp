/*
 * Follows one finished dictation through its steps: a line is appended to history.jsonl, the
 * statistics are updated, and the windows hear of both. The order matters when a step fails,
 * because a failed append stops everything after it, while a statistics failure leaves the new
 * history line and its event in place. Failures show only in the log, so those cases run in child
 * processes whose output is captured.
 */
#include "history/record_dictation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "history/history_file.h"
#include "history/stats.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/time_zone.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// Fixes the clock and the Berlin zone, so the timestamp that record_dictation writes is known to
// the second.
class RecordDictationTest : public ::testing::Test {
  protected:
    RecordDictationTest() { shell_.fixed_now = test::at_epoch(1709625907); }  // 09:05:07 in Berlin
    TempDir dir_;
    test::ScopedEnv env_{"TAMSIK_CONFIG", (dir_.path() / "config.json").string()};
    test::ScopedTimeZone tz_{test::kBerlinRule};
    test::FakeShell shell_;
};

TEST_F(RecordDictationTest, AppendsCountsAndTellsWindows) {
    // The two numbers have separate uses: 1400 is stored as ms in the history line, and 2.5 is
    // added to the spoken seconds in the statistics.
    record_dictation(shell_, default_config(), "hello there", 1400, 2.5);
    EXPECT_EQ(read_bytes(dir_.path() / "history.jsonl"),
              R"({"ts":"2024-03-05T09:05:07+01:00","mode":"dictate","text":"hello there","ms":1400})"
              "\n");
    const auto totals = load_totals(dir_.path() / "stats.json");
    EXPECT_EQ(totals->timed_dictations, 1u);
    EXPECT_EQ(totals->audio_secs, 2.5);
    // The history event comes first, then the statistics event, which already includes this
    // dictation.
    ASSERT_EQ(shell_.events.size(), 2u);
    EXPECT_EQ(shell_.events[0].first, "history-changed");
    EXPECT_EQ(shell_.events[0].second["rows"][0]["rawText"], "hello there");
    EXPECT_EQ(shell_.events[1].first, "stats-changed");
    EXPECT_EQ(shell_.events[1].second["words"], 2);
    EXPECT_EQ(shell_.events[1].second["currentStreak"], 1);

    // The same text in the same second is stored again but not counted again.
    record_dictation(shell_, default_config(), "hello there", 1400, 2.5);
    EXPECT_EQ(load_totals(dir_.path() / "stats.json")->dictations, 1u);
    // Both events are sent for the repeat as well, which makes four in all.
    EXPECT_EQ(shell_.events.size(), 4u);
}

TEST_F(RecordDictationTest, FailuresAreLogged) {
    // stats.json damaged: the history still grows and its view is sent, the statistics are not.
    write_bytes(dir_.path() / "stats.json", "{");
    // Events are checked inside the child because its changes to shell_ do not come back; the
    // second child below again starts with no events.
    auto child = sornak::test::run_isolated({}, [&] {
        record_dictation(shell_, default_config(), "text", 1, 1);
        return shell_.events.size() == 1 && shell_.events[0].first == "history-changed" ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output.rfind("[hotkey] stats: could not read ", 0), 0u) << child.output;

    // history.jsonl cannot be opened: nothing is counted or sent.
    fs::remove(dir_.path() / "stats.json");
    // The first child left a history file, which must go before a directory can take its name.
    // With stats.json removed too, its absence at the end proves that nothing was counted.
    fs::remove(dir_.path() / "history.jsonl");
    fs::create_directory(dir_.path() / "history.jsonl");
    child = sornak::test::run_isolated({}, [&] {
        record_dictation(shell_, default_config(), "text", 1, 1);
        return shell_.events.empty() ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "[hotkey] history: history open: Is a directory\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "stats.json"));
}

}  // namespace
}  // namespace quorvel
