/*
 * Checks how reports of downloaded bytes become percentage lines in the log and a snapshot that
 * other code can read. A reporter writes into the progress object it was built on, and that object
 * keeps the latest counts. The log tests compare the whole output of a child process, while the
 * snapshot test stays in the test process and ends with the finish call.
 */
#include "download/download_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/isolated.h"

namespace quorvel {
namespace {

using sornak::test::run_isolated;

// A new reporter for each call, because it remembers the last tenth it logged; a shared one would
// carry that over into the next case.
std::string logged_while(const std::vector<uint64_t> & dones, uint64_t total) {
    return run_isolated({},
                        [&] {
                            DownloadProgress progress;
                            ProgressReporter report(progress);
                            for (const uint64_t done : dones) report(done, total);
                            return 0;
                        })
        .output;
}

TEST(ProgressReporterTest, LogsEachTenthPercentOnce) {
    const struct {
        std::vector<uint64_t> dones;
        std::string log;
    } cases[] = {
        // Fresh: 0 % first, then every tenth once, however many reports fall inside it.
        {{0, 5, 99, 100, 101, 150, 199, 200, 505, 1000, 1000},
         "[download] 0%\n[download] 10%\n[download] 20%\n[download] 50%\n[download] 100%\n"},
        // Resumed at 37 %: nothing until the next tenth.
        {{370, 380, 399, 400, 999, 1000}, "[download] 40%\n[download] 100%\n"},
        // A whole-file answer drops back to 0 %, which is logged again.
        {{370, 0, 64, 100}, "[download] 0%\n[download] 10%\n"},
    };
    // With a total of 1000, a done count of 505 is 50.5 % and logs 50%. The jump from 200 skips
    // 30% and 40%, which are not made up for.
    for (const auto & c : cases) EXPECT_EQ(logged_while(c.dones, 1000), c.log);
}

TEST(ProgressReporterTest, StoresEveryReportUntilFinished) {
    DownloadProgress progress;
    EXPECT_FALSE(progress.snapshot().active);
    ProgressReporter report(progress);
    report(3, 485425504);
    report(7, 485425504);
    auto seen = progress.snapshot();
    EXPECT_TRUE(seen.active);
    EXPECT_EQ(seen.done, 7u);
    EXPECT_EQ(seen.total, 485425504u);
    progress.finish();
    seen = progress.snapshot();
    EXPECT_FALSE(seen.active);
    // Finishing clears only the active flag here; the last done count stays readable.
    EXPECT_EQ(seen.done, 7u);
}

}  // namespace
}  // namespace quorvel
