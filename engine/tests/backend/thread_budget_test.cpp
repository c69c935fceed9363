// The run's thread-count rule as a table, and its readers on small fixture files laid out as
// /proc and the cgroup hierarchies lay them out.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/thread_budget.h"
#include "model/session.h"

namespace sornak::test {
namespace {

namespace fs = std::filesystem;

// A positive request is returned as it is. Otherwise the count starts from the smallest of
// hardware, affinity and whole quota, gives up the share of the machine that is busy, and stops at
// a floor: one thread if waiting threads spin, half the usable processors rounded up if they sleep
// soon.
TEST(ThreadBudgetTest, RunThreadCount) {
    struct Case {
        const char * what;
        // In order: hardware, affinity, quota, busy tasks, and whether waiting threads sleep soon.
        // A quota of 0 sets no limit, and a busy count of -1 is an unknown load.
        ProcessorCounts counts;
        int requested;
        int expected;
    };
    // With 16 processors, 4 of them in the mask and 8 tasks busy, half the machine is free, so the
    // answer is half of 4, which is 2. With 15 processors all busy, the floor is 1 for spinning
    // threads and 8 for sleeping ones, as 7.5 rounds up.
    const Case cases[] = {
        {"idle machine", {15, 15, 0, 0}, 0, 15},
        {"nothing known but the hardware", {15, 0, 0, -1}, 0, 15},
        {"a request wins over a busy machine", {15, 15, 0, 30}, 4, 4},
        {"a request wins over the hardware", {4, 4, 0, 0}, 6, 6},
        {"affinity mask", {16, 4, 0, 0}, 0, 4},
        {"quota rounds down", {16, 16, 2.5, 0}, 0, 2},
        {"quota under one processor", {16, 16, 0.3, 0}, 0, 1},
        {"affinity tighter than quota", {16, 4, 8, 0}, 0, 4},
        {"half the machine busy", {16, 16, 0, 8}, 0, 8},
        {"busy share on an affinity mask", {16, 4, 0, 8}, 0, 2},
        {"every processor busy, threads that spin", {15, 15, 0, 15}, 0, 1},
        {"more busy than processors, threads that spin", {15, 15, 0, 40}, 0, 1},
        {"every processor busy, threads that sleep soon: half", {15, 15, 0, 15, true}, 0, 8},
        {"more busy than processors, threads that sleep soon", {15, 15, 0, 40, true}, 0, 8},
        {"a quarter busy, threads that sleep soon: the free ones", {16, 16, 0, 4, true}, 0, 12},
        {"idle, threads that sleep soon", {15, 15, 0, 0, true}, 0, 15},
        {"half of a quota of two", {16, 16, 2.5, 16, true}, 0, 1},
        {"one busy task on one processor", {1, 1, 0, 1}, 0, 1},
        {"no hardware count", {0, 0, 0, -1}, 0, 1},
    };
    for (const Case & c : cases) EXPECT_EQ(run_thread_count(c.counts, c.requested), c.expected) << c.what;
}

// Load is left out here: 40 busy tasks on a 4-processor mask still give 4. Quota and mask limit
// the answer as before, and it stays at least 1 when nothing is known.
TEST(ThreadBudgetTest, UsableProcessorsIgnoreOtherProgramsLoad) {
    struct Case {
        const char * what;
        ProcessorCounts counts;
        int expected;
    };
    const Case cases[] = {
        {"every processor busy", {16, 16, 0, 16}, 16},
        {"affinity mask on a busy machine", {16, 4, 0, 40}, 4},
        {"quota rounds down", {16, 16, 2.5, 8}, 2},
        {"no hardware count", {0, 0, 0, -1}, 1},
    };
    for (const Case & c : cases) EXPECT_EQ(usable_processors(c.counts), c.expected) << c.what;
    // The live value depends on the machine, so only its lower bound can be tested.
    EXPECT_GE(usable_processor_count(), 1);
}

// A run's start reads the machine again while its team would outnumber the free processors, and
// goes by the freest reading: the busy tasks of each reading in turn, on 15 processors whose
// waiting threads sleep soon.
TEST(ThreadBudgetTest, ARunStartReadsABusyMachineAgainAndTakesTheFreestReading) {
    struct Case {
        const char * what;
        int requested;
        std::vector<int> busy;  // of each reading in turn; the last repeats
        int reads;
        int expected_busy;
    };
    // A request for 15 with two busy tasks leaves 13 free processors, so it is read again, while
    // one busy task is tolerated. Three readings are the limit: the 0 that ends the "load that
    // lasts" row is never reached. Without a request, 12 busy tasks leave 3 free, under the floor
    // of 8, which asks for another reading; 6 busy leave 9, which is enough.
    const Case cases[] = {
        {"quiet: one reading", 15, {0}, 1, 0},
        {"one passing task is no contention", 15, {1}, 1, 1},
        {"two passing tasks, gone at the second reading", 15, {2, 0}, 2, 0},
        {"load that lasts", 15, {2, 2, 2, 0}, 3, 2},
        {"the freest of three readings", 15, {5, 3, 4}, 3, 3},
        {"the machine's own choice fits the free processors", 0, {2}, 1, 2},
        {"the machine's own choice over its floor", 0, {12, 12, 12}, 3, 12},
        {"the machine's own choice, the load gone", 0, {12, 6}, 2, 6},
    };
    for (const Case & c : cases) {
        int reads = 0, waits = 0;
        const auto read = [&] {
            // Counts the reading and picks its load in one step. The index is held at the last
            // entry, so a reader that asks too often fails the count below instead of running off
            // the vector.
            const int busy = c.busy[std::min<size_t>(static_cast<size_t>(reads++), c.busy.size() - 1)];
            return ProcessorCounts{15, 15, 0, busy, true};
        };
        // The wait is a counter instead of a sleep, so the test takes no real time.
        const ProcessorCounts got = steady_counts(c.requested, read, [&] { ++waits; });
        EXPECT_EQ(got.busy, c.expected_busy) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        // Waits fall only between readings, with none before the first or after the last.
        EXPECT_EQ(waits, reads - 1) << c.what;
    }
}

// A fresh folder under the system's temporary folder, removed at the end.
class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart, and the test name
        // separates the tests within one process.
        root_ = fs::temp_directory_path() / ("thread-budget-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a folder of the same name, and its files
        // would change the result.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates missing parent folders and replaces earlier content, so a test can change one level
    // of a hierarchy and read it again.
    fs::path write(const fs::path & relative, const std::string & text) const {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before a reader opens it.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Follows the field order of /proc/self/mountinfo: the mounted root within the file system,
    // the mount point, options, an optional field, a dash, then type, source and super options.
    // For version 1 hierarchies the super options name the controllers.
    std::string mount_line(const std::string & root, const fs::path & point, const std::string & type,
                           const std::string & super) const {
        return "30 25 0:26 " + root + " " + point.string() + " rw,nosuid shared:4 - " + type + " " + type + " " +
               super + "\n";
    }
    // Writes both files anew on each call, so a test may vary either text. The result is in
    // processors, and 0 means no limit.
    double quota(const std::string & cgroup, const std::string & mountinfo) const {
        return cgroup_cpu_quota(write("proc/cgroup", cgroup).string(), write("proc/mountinfo", mountinfo).string());
    }

    fs::path root_;
};

using CgroupQuotaTest = Fixture;

// A limit on any ancestor also binds the groups below it, so the reader has to look at each level
// from the group up to the mount and keep the smallest quota divided by period: 250000 / 100000 is
// 2.5.
TEST_F(CgroupQuotaTest, UnifiedHierarchyTakesTheTightestLevel) {
    const fs::path mount = root_ / "sys/fs/cgroup";
    const std::string mounts = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + mount_line("/", mount, "cgroup2", "rw");
    write("sys/fs/cgroup/cpu.max", "max 100000\n");
    write("sys/fs/cgroup/user.slice/cpu.max", "250000 100000\n");
    write("sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n");
    EXPECT_DOUBLE_EQ(quota("0::/user.slice/app.scope\n", mounts), 2.5);  // the parent's limit holds

    // Now the group's own 1.5 is tighter than its parent's 2.5.
    write("sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000 100000\n");
    EXPECT_DOUBLE_EQ(quota("0::/user.slice/app.scope\n", mounts), 1.5);

    // With "max" on all three levels no limit is left, which is reported as 0.
    write("sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    write("sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n");
    EXPECT_EQ(quota("0::/user.slice/app.scope\n", mounts), 0);
}

TEST_F(CgroupQuotaTest, Version1CpuControllerBesideOthers) {
    const fs::path cpu = root_ / "sys/fs/cgroup/cpu,cpuacct";
    // The memory mount comes first, so taking the first version 1 mount would read 50000 / 100000,
    // or 0.5, instead of 2.
    const std::string mounts = mount_line("/", root_ / "sys/fs/cgroup/memory", "cgroup", "rw,memory") +
                               mount_line("/", cpu, "cgroup", "rw,cpu,cpuacct");
    write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n");
    write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    write("sys/fs/cgroup/memory/docker/abc/cpu.cfs_quota_us", "50000\n");  // not the cpu hierarchy
    write("sys/fs/cgroup/memory/docker/abc/cpu.cfs_period_us", "100000\n");
    // Each line is id, controllers and path. The cpu controller shares its line with cpuacct, so
    // the list must be split at commas to find it.
    const std::string membership = "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
    EXPECT_DOUBLE_EQ(quota(membership, mounts), 2.0);

    // In version 1 a quota of -1 means unlimited, so it must not be divided by the period.
    write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(quota(membership, mounts), 0);
}

// In both cases the limit is found at the mount point itself: once because the path below the
// mount's root is empty, once because the named folder does not exist.
TEST_F(CgroupQuotaTest, ContainerSeesItsOwnCgroupAtTheMountPoint) {
    const fs::path mount = root_ / "sys/fs/cgroup";
    write("sys/fs/cgroup/cpu.max", "300000 100000\n");
    // Mounted at the container's own cgroup: the path names the mount's root.
    EXPECT_DOUBLE_EQ(quota("0::/docker/abc\n", mount_line("/docker/abc", mount, "cgroup2", "rw")), 3.0);
    // A path whose folder is not there, as when the hierarchy is the host's view.
    EXPECT_DOUBLE_EQ(quota("0::/gone/elsewhere\n", mount_line("/", mount, "cgroup2", "rw")), 3.0);
}

TEST_F(CgroupQuotaTest, EscapedMountPoint) {
    const fs::path mount = root_ / "with space";
    write("with space/cpu.max", "100000 50000\n");
    std::string escaped = mount.string();
    // The kernel writes a space in a mount point as a backslash and octal 040, since spaces
    // separate the fields. The reader must turn it back before it opens the file.
    escaped.replace(escaped.find(' '), 1, "\\040");
    // This line has no optional field before the dash, so the type has to be found from the dash
    // and not by a fixed position.
    const std::string line = "30 25 0:26 / " + escaped + " rw - cgroup2 cgroup2 rw\n";
    // The period is 50000 here, so the 2 comes from a real division and not from an assumed period
    // of 100000.
    EXPECT_DOUBLE_EQ(quota("0::/\n", line), 2.0);
}

TEST_F(CgroupQuotaTest, HybridLayoutReadsTheCpuControllerOfVersion1) {
    const std::string mounts =
        mount_line("/", root_ / "unified", "cgroup2", "rw") + mount_line("/", root_ / "cpu", "cgroup", "rw,cpu");
    // The group exists in the unified hierarchy but has no cpu.max there, so the limit can come
    // only from the version 1 files.
    write("unified/app/cgroup.procs", "");
    // These values end without a newline, which the reader must accept.
    write("cpu/app/cpu.cfs_quota_us", "400000");
    write("cpu/app/cpu.cfs_period_us", "100000");
    EXPECT_DOUBLE_EQ(quota("1:cpu:/app\n0::/app\n", mounts), 4.0);
}

TEST_F(CgroupQuotaTest, NothingUsableMeansNoQuota) {
    const fs::path mount = root_ / "cg";
    const std::string v2 = mount_line("/", mount, "cgroup2", "rw");
    write("cg/cpu.max", "abc 100000\n");
    EXPECT_EQ(quota("0::/\n", v2), 0) << "malformed quota";
    write("cg/cpu.max", "100000 0\n");
    EXPECT_EQ(quota("0::/\n", v2), 0) << "zero period";
    // From here on the quota file is valid and would give 2, so each 0 below is due to the mount
    // or membership text.
    write("cg/cpu.max", "200000 100000\n");
    EXPECT_EQ(quota("0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"), 0) << "no cgroup mount";
    // The first line has no colon and the second has no path.
    EXPECT_EQ(quota("garbage\n1:cpu\n", v2), 0) << "no usable membership line";
    EXPECT_EQ(quota("0::/\n", "30 25 0:26 / short\n"), 0) << "truncated mount line";
    EXPECT_EQ(cgroup_cpu_quota((root_ / "missing").string(), (root_ / "missing").string()), 0);
}

using ProcReadersTest = Fixture;

// The count is the number before the slash in the fourth field. Text that lacks it, and a file
// that cannot be opened, give -1, which keeps "unknown" apart from a real count.
TEST_F(ProcReadersTest, RunningTaskCount) {
    struct Case {
        const char * text;
        int expected;
    };
    for (const Case c : {Case{"0.50 0.40 0.30 3/456 12345\n", 3}, Case{"32.1 30.0 28.7 41/1200 99", 41},
                         Case{"0.00 0.00 0.00 1/80 7", 1}, Case{"0.5 0.4 0.3 /456 1", -1}, Case{"0.5 0.4 0.3", -1},
                         Case{"a b c x/y z", -1}, Case{"", -1}}) {
        EXPECT_EQ(running_task_count(write("loadavg", c.text).string()), c.expected) << c.text;
    }
    EXPECT_EQ(running_task_count((root_ / "missing").string()), -1);
}

TEST_F(ProcReadersTest, RunningThreadCountReadsTheStateAfterTheName) {
    write("task/101/stat", "101 (cc1plus) R 1 101 101 0 -1\n");
    write("task/102/stat", "102 (worker) S 1 101 101 0 -1\n");
    // The state follows the last closing parenthesis, here D. Stopping at the first one would read
    // R and raise the total from 2 to 3.
    write("task/103/stat", "103 (a) R (b) D 1 101 101 0 -1\n");  // the name holds ") R"
    write("task/104/stat", "104 (gomp) R 1 101 101 0 -1\n");
    write("task/105/stat", "unreadable");
    fs::create_directories(root_ / "task/106");  // a thread that ended while the folder was read
    EXPECT_EQ(running_thread_count((root_ / "task").string()), 2);
    // A missing folder counts as no running threads, unlike running_task_count, which answers -1.
    EXPECT_EQ(running_thread_count((root_ / "missing").string()), 0);
}

TEST(ProcessorReadingsTest, LiveReadingsOfThisProcess) {
    // The thread that reads its own state is running.
    EXPECT_GE(running_thread_count("/proc/self/task"), 1);
    const ProcessorCounts c = read_processor_counts();
    EXPECT_GE(c.hardware, 1);
    EXPECT_GE(c.affinity, 1);
    EXPECT_LE(c.affinity, c.hardware);
    // An unknown load would be -1, so this also expects that the load could be read.
    EXPECT_GE(c.busy, 0);
    EXPECT_GE(c.quota, 0);
}

TEST(ProcessorReadingsTest, AffinityMaskOfTheCallingThread) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // The mask must be filled before the search below, which relies on finding a set bit to stop.
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    int seen = 0;
    // The mask is narrowed on a thread of its own, so the test's thread keeps its processors. The
    // join comes before seen is read.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // If the mask cannot be set, seen stays 0 and the test fails.
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) seen = affinity_processor_count();
    }).join();
    EXPECT_EQ(seen, 1);
    // The calling thread's count is unchanged by the other thread's narrower mask.
    EXPECT_EQ(affinity_processor_count(), CPU_COUNT(&mine));
}

TEST(ProcessorReadingsTest, ARunKeepsOneBudgetUntilItFinishes) {
    SessionCore s;
    s.n_threads = 3;
    EXPECT_EQ(s.run_threads(), 3);
    // With no request the first call decides and stores the count, and later calls return it even
    // if the load has changed. As a decision is at least 1, 0 can mark "not decided", which
    // finish_run restores.
    s.n_threads = 0;
    const int first = s.run_threads();
    EXPECT_GE(first, 1);
    EXPECT_EQ(s.run_threads(), first);
    EXPECT_EQ(s.decided_threads, first);
    s.finish_run();
    EXPECT_EQ(s.decided_threads, 0);
}

}  // namespace
}  // namespace sornak::test
