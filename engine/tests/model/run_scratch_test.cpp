// What a finished run leaves of its scratch: a dictation's stays in the C library's heap for the
// next run, whose pages are then already in place; a larger run's goes back to the system.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/heap.h"
#include "sornak.h"
#include "support/cpu_session.h"
#include "support/fixture_files.h"
#include "support/gguf_writer.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"
#include "support/sanitizers.h"

namespace sornak::test {
namespace {

// The sanitizers' allocators hold freed blocks back their own way, whatever the C library does.
constexpr bool kSanitizerAllocator = kAddressSanitizer || kThreadSanitizer;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Resident pages of this process now.
long resident_pages() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

// Page faults count what a process has not touched before: the runs go in a process of their own,
// whatever ran earlier in this one.
TEST(RunScratchTest, DISABLED_DictationRunsProbe) {
    const FixtureFile * fixture = find_fixture_file("parakeet-tdt");
    ASSERT_NE(fixture, nullptr);
    const CpuSession cpu = open_cpu_session([&](const std::string & path) {
        GgufWriter w;
        fixture->fill(w);
        w.write(path);
    });
    ASSERT_NE(cpu.session, nullptr);
    sornak_session * s = cpu.session.get();

    const std::vector<float> clip = random_values(16000 * 5, 3, 0.3f);
    const auto run_faults = [&] {
        const long before = minor_faults();
        EXPECT_EQ(sornak_run(s, clip.data(), static_cast<int>(clip.size()), nullptr), SORNAK_STATUS_OK);
        return minor_faults() - before;
    };
    // The first run's blocks set the C library's own thresholds between its heap and mappings.
    run_faults();
    const long settled = run_faults();
    const long again = run_faults();
    EXPECT_GT(settled, 64) << "the run should have touched its scratch afresh";
    EXPECT_LT(again * 8, settled) << "the run took new pages for its scratch again";
    std::_Exit(HasFailure() ? 1 : 0);
}

TEST(RunScratchTest, ARunOfADictationsSizeFindsTheLastRunsPagesInPlace) {
    if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps the freed blocks";
    const IsolatedResult r = run_test_afresh({}, "RunScratchTest.DISABLED_DictationRunsProbe");
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

#if defined(__GLIBC__)
// `bytes` of touched and freed blocks in the C library's heap (none a mapping of its own).
void free_heap_blocks(size_t bytes) {
    constexpr size_t kBlock = size_t{256} << 10;
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::vector<char *> blocks(bytes / kBlock);
    for (char *& p : blocks) {
        p = static_cast<char *>(std::malloc(kBlock));
        if (!p) std::_Exit(2);
        std::memset(p, 1, kBlock);
    }
    for (char * p : blocks) std::free(p);
}

// Whether the heap's free pages went back to the system: most of `bytes` no longer resident.
int gave_back_after(std::optional<size_t> scratch, size_t bytes) {
    free_heap_blocks(bytes);
    const long before = resident_pages();
    release_free_heap_after_run(scratch);
    return (before - resident_pages()) * sysconf(_SC_PAGESIZE) > static_cast<long>(bytes / 2) ? 1 : 0;
}

TEST(RunScratchTest, OnlyALargerRunsScratchGoesBackToTheSystem) {
    if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps the freed blocks";
    struct Case {
        const char * what;
        std::optional<size_t> scratch;
        bool given_back;
    };
    const Case cases[] = {
        {"a dictation's scratch", kKeptRunScratchBytes / 2, false},
        {"as much as is kept", kKeptRunScratchBytes, false},
        {"more than is kept", kKeptRunScratchBytes + (size_t{16} << 20), true},
        {"a run whose scratch is not known", std::nullopt, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // The heap's settings are the process's own: each case in a child.
        const size_t bytes = c.scratch.value_or(kKeptRunScratchBytes / 2);
        const IsolatedResult r = run_isolated({}, [&] { return gave_back_after(c.scratch, bytes); });
        EXPECT_EQ(r.exit_code, c.given_back ? 1 : 0) << r.output;
    }
}
#endif

}  // namespace
}  // namespace sornak::test
