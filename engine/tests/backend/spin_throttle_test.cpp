// The spin throttle on the real OpenMP runtime of ggml's CPU back end: while it is held, compute
// threads that wait for another give their processor back at once; let go, they spin again. Each
// case runs in a process of its own, since the runtime reads its spin once and the throttle is
// process-wide.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend/spin_throttle.h"
#include "backend/threads.h"
#include "support/backend.h"
#include "support/isolated.h"

namespace sornak::test {
namespace {

constexpr int kNoRuntime = 2;  // the CPU back end does not compute on libgomp: nothing to test

double process_cpu_ms() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-3;
}

// Two operations on every thread, the first thread sleeping in each while the others wait for
// it at the barrier that ends the operation: the processor time the waiting threads take.
double waiting_threads_cpu_ms() {
    const auto sleep_on_first = [](ggml_tensor *, const ggml_tensor *, int ith, int, void *) {
        if (ith == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    double total = 0;
    for (int round = 0; round < 3; ++round) {
        GraphRun run;
        ggml_tensor * x = run.input(GGML_TYPE_F32, {64}, std::vector<float>(64, 1.0f));
        ggml_tensor * a = ggml_map_custom1(run.ctx(), x, sleep_on_first, GGML_N_TASKS_MAX, nullptr);
        ggml_tensor * b = ggml_map_custom1(run.ctx(), a, sleep_on_first, GGML_N_TASKS_MAX, nullptr);
        const double before = process_cpu_ms();
        if (!run.compute({b}, 4)) return -1;
        total += process_cpu_ms() - before;
    }
    return total;
}

TEST(SpinThrottleTest, DISABLED_WaitProbe) {
    register_test_backends();
    (void)cpu_backend();
    if (!spin_throttle_available()) std::_Exit(kNoRuntime);
    release_spin_throttle();
    waiting_threads_cpu_ms();  // the team's threads exist from here on
    const double spinning = waiting_threads_cpu_ms();

    throttle_spin_for_run(4, 2, 15);  // four threads, two processors free
    if (!spin_throttled()) std::_Exit(3);
    const double throttled = waiting_threads_cpu_ms();

    throttle_spin_for_run(4, 15, 15);  // quiet a moment after a busy run: mostly busy again soon
    if (!spin_throttled()) std::_Exit(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietBeforeLetGoMs + 50));
    throttle_spin_for_run(4, 15, 15);  // quiet for a while
    if (spin_throttled()) std::_Exit(4);
    const double spinning_again = waiting_threads_cpu_ms();

    std::fprintf(stderr, "waiting threads' processor time: %.1f ms spinning, %.1f throttled, %.1f let go\n", spinning,
                 throttled, spinning_again);
    if (spinning < 0 || throttled < 0 || spinning_again < 0) std::_Exit(5);
    // Spinning, three threads wait out a few milliseconds of each of six waits; throttled,
    // a few microseconds.
    if (!(throttled * 4 < spinning && throttled * 4 < spinning_again)) std::_Exit(6);
    std::_Exit(0);
}

TEST(SpinThrottleTest, WaitingThreadsSleepWhileHeldAndSpinOnceLetGo) {
    const IsolatedResult r = run_test_afresh({{"GOMP_SPINCOUNT", std::nullopt},
                                              {"OMP_WAIT_POLICY", std::nullopt},
                                              {"SORNAK_SPIN_THROTTLE_OFF", std::nullopt}},
                                             "SpinThrottleTest.DISABLED_WaitProbe");
    if (r.exit_code == kNoRuntime) GTEST_SKIP() << "ggml's CPU back end does not run on libgomp";
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Load that arrives during a computation: other processes take every processor, the readings
// between operations find them and the throttle holds; a run that starts on a machine quiet for a
// while lets it go, one that starts just after the load has gone does not.
TEST(SpinThrottleTest, DISABLED_ArrivingLoadProbe) {
    register_test_backends();
    (void)cpu_backend();
    if (!spin_throttle_available()) std::_Exit(kNoRuntime);
    const int hardware = hardware_threads();
    throttle_spin_for_run(hardware, hardware, hardware);  // every processor free at the start
    if (spin_throttled()) std::_Exit(3);
    std::vector<pid_t> busy;
    for (int i = 0; i < hardware + 2; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (volatile double x = 1.0;;) x = x * 1.0000001 + 1e-9;
        }
        if (pid > 0) busy.push_back(pid);
    }
    for (int i = 0; i < 200 && !spin_throttled(); ++i) {
        sample_spin_contention();
        std::this_thread::sleep_for(std::chrono::milliseconds(kSpinSampleMs + 2));
    }
    const bool held = spin_throttled();
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);
    if (!held) std::_Exit(4);
    throttle_spin_for_run(hardware, hardware, hardware);
    if (!spin_throttled()) std::_Exit(6);  // the load has only just gone
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietBeforeLetGoMs + 50));
    throttle_spin_for_run(hardware, hardware, hardware);
    std::_Exit(spin_throttled() ? 5 : 0);
}

TEST(SpinThrottleTest, LoadArrivingDuringAComputationHoldsItUntilAQuietRun) {
    const IsolatedResult r =
        run_test_afresh({{"SORNAK_SPIN_THROTTLE_OFF", std::nullopt}}, "SpinThrottleTest.DISABLED_ArrivingLoadProbe");
    if (r.exit_code == kNoRuntime) GTEST_SKIP() << "ggml's CPU back end does not run on libgomp";
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(SpinThrottleTest, DISABLED_SwitchedOffProbe) {
    register_test_backends();
    (void)cpu_backend();
    throttle_spin_for_run(8, 1, 15);
    std::_Exit(!spin_throttle_available() && !spin_throttled() ? 0 : 3);
}

TEST(SpinThrottleTest, SwitchedOffItNeverHolds) {
    const IsolatedResult r =
        run_test_afresh({{"SORNAK_SPIN_THROTTLE_OFF", "1"}}, "SpinThrottleTest.DISABLED_SwitchedOffProbe");
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
}  // namespace sornak::test
