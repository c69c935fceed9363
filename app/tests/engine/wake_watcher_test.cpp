// The wake watcher with a scripted wall clock: which gaps re-warm the engine and when it holds back.
#include "engine/wake_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "support/numpy_ref.h"
#include "support/tracked_engine.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using sornak::test::script;

// Answers the readings it was given, in order; sleeping only records the request.
class ScriptedClock : public WakeClock {
  public:
    // A watcher that takes n steps is given n + 1 readings here, since every gap needs an earlier
    // reading to measure from.
    std::deque<std::chrono::system_clock::time_point> readings;
    std::vector<std::chrono::seconds> sleeps;

    std::chrono::system_clock::time_point now() override {
        // Calling front() on an empty deque is undefined, so a reading too many throws and fails
        // the test instead.
        if (readings.empty()) throw std::logic_error("no reading left");
        const auto t = readings.front();
        readings.pop_front();
        return t;
    }
    // Returns at once and leaves the readings alone, so gaps come only from the scripted times and
    // no test really waits.
    void sleep(std::chrono::seconds duration) override { sleeps.push_back(duration); }
};

class WakeWatcherTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order: the state, which holds the engine, goes before the
    // folder and the arch that engine was built with.
    sornak_bind::test::TrackedArch arch;
    sornak::test::TempDir dir;
    EngineState state;
    ScriptedClock clock;
    const std::chrono::system_clock::time_point t0 = std::chrono::system_clock::from_time_t(1'800'000'000);

    void SetUp() override { ASSERT_TRUE(state.engine.set(test::tracked_engine(arch, dir.path()))); }

    // Counts the "run" entries in the shared call log; a complete warm-up adds four of them.
    int runs() const { return static_cast<int>(std::count(script().calls.begin(), script().calls.end(), "run")); }

    // The log of one step after the previous reading `gap` ago.
    std::string step_after(std::chrono::system_clock::duration gap) {
        // Assigning replaces whatever an earlier call left over, so the step compares exactly t0
        // and t0 + gap.
        clock.readings = {t0, t0 + gap};
        WakeWatcher watcher(state, clock);
        ::testing::internal::CaptureStderr();
        watcher.step();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(WakeWatcherTest, OnlyAGapOverThirtySecondsReWarms) {
    const struct {
        std::chrono::system_clock::duration gap;
        int runs;
    } cases[] = {
        {10s, 0}, {30s, 0}, {30s + 1ms, 4}, {31s, 4}, {-5min, 0},  // a clock set back is no gap
    };
    for (const auto & c : cases) {
        // The call log outlives a case; without clearing it the 31 s case would count 8 runs
        // instead of 4.
        script().calls.clear();
        const std::string log = step_after(c.gap);
        EXPECT_EQ(runs(), c.runs) << c.gap.count();
        EXPECT_EQ(clock.sleeps.back(), 10s);
        if (c.runs) {
            // The logged gap is cut to whole seconds, so 30 s + 1 ms passes the limit yet reads
            // "awake after 30s".
            EXPECT_NE(log.find("[engine] awake after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.gap).count()) +
                               "s; re-warming\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("[engine] wake warmup "), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(WakeWatcherTest, EachReadingMeasuresFromThePrevious) {
    // Measured from t0, the second step would see 40 s and warm up too early; only the last gap,
    // 80 - 40 = 40 s, is over the limit.
    clock.readings = {t0, t0 + 20s, t0 + 40s, t0 + 80s};
    WakeWatcher watcher(state, clock);
    watcher.step();
    watcher.step();
    EXPECT_EQ(runs(), 0);  // 20 s, then 20 s: never more than 30 s apart
    watcher.step();
    EXPECT_EQ(runs(), 4);
}

TEST_F(WakeWatcherTest, HoldsBackWhileLoadingOrWithoutEngine) {
    state.loading = true;
    EXPECT_EQ(step_after(31s), "");
    state.loading = false;

    ASSERT_TRUE(state.engine.set(nullptr));
    EXPECT_EQ(step_after(31s), "");

    // The callback's exception must come out of update, and the step after it must stay quiet
    // rather than throw or log.
    EXPECT_THROW(state.engine.update([](auto &) { throw std::runtime_error("holder failed"); }), std::runtime_error);
    EXPECT_EQ(step_after(31s), "");
    EXPECT_EQ(runs(), 0);
}

TEST_F(WakeWatcherTest, AFailedWarmUpIsLogged) {
    script().run_status = SORNAK_STATUS_BACKEND_ERROR;
    EXPECT_NE(step_after(45s).find("[engine] wake warmup failed: transcribe failed: backend error"), std::string::npos);
    // The first run already fails, so the remaining three are not tried.
    EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace quorvel
