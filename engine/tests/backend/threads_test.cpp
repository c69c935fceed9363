// Thread-count rules, the back ends' thread count, and parallel_for's failure rules.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/backend_loader.h"
#include "backend/threads.h"

namespace sornak::test {
namespace {

// A type of its own tells a job's failure from a failed thread start: std::system_error is a
// std::runtime_error too, so catching the base would accept either.
struct JobError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lifts the thread-start limit when the test ends, whatever happens.
struct StartLimit {
    // The first n starts succeed and the next one fails; -1 removes the limit.
    explicit StartLimit(int n) { fail_thread_starts_after(n); }
    ~StartLimit() { fail_thread_starts_after(-1); }
};

// Holds each caller until `n` have arrived (or a few seconds passed), so that every worker takes
// exactly one index.
class Gate {
  public:
    explicit Gate(int n) : left_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The last arrival wakes the others. As the count stays at or below zero, a later caller
        // passes straight through.
        if (--left_ <= 0) cv_.notify_all();
        // The time limit makes a missing worker show up as a failed expectation instead of a test
        // that hangs.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return left_ <= 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    // Arrivals still awaited; read and changed only with m_ held.
    int left_;
};

// Without a scheduler there is nothing to set, so only the resolved count comes back: 0 takes the
// default, which is at most the hardware's count, and a positive request is kept.
TEST(ThreadsTest, SetBackendThreadsWithoutSchedulerOnlyResolves) {
    const int by_default = set_backend_threads(nullptr, 0);
    EXPECT_GE(by_default, 1);
    EXPECT_LE(by_default, hardware_threads());
    EXPECT_EQ(set_backend_threads(nullptr, 3), 3);
}

// Atomic because the operation's threads store to it at the same time.
std::atomic<int> g_seen_threads{0};

// Each thread of the operation stores the same total, so it does not matter whose store is last.
void record_threads(ggml_tensor *, const ggml_tensor *, int, int nth, void *) { g_seen_threads.store(nth); }

TEST(ThreadsTest, SetBackendThreadsReachesTheCpuBackEnd) {
    load_backends();
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_ptr backend(ggml_backend_dev_init(cpu, nullptr));
    ASSERT_TRUE(backend);
    ggml_backend_t raw = backend.get();
    // The scheduler uses the back end without owning it. Being declared later, it is destroyed
    // first, which this order has to keep.
    ggml_backend_sched_ptr sched(ggml_backend_sched_new(&raw, nullptr, 1, 64, false, false));
    // The last field turns off data allocation: the context holds only tensor and graph records,
    // and the scheduler provides the memory for the values.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(64, false), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor * a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    // GGML_N_TASKS_MAX asks for as many tasks as there are threads, so the recorded total is the
    // back end's thread count.
    ggml_tensor * out = ggml_map_custom1(ctx.get(), a, record_threads, GGML_N_TASKS_MAX, nullptr);
    ggml_cgraph * graph = ggml_new_graph_custom(ctx.get(), 64, false);
    ggml_build_forward_expand(graph, out);
    // Going from 3 to 2 shows that a later call can also lower the count.
    for (int n : {3, 2}) {
        EXPECT_EQ(set_backend_threads(sched.get(), n), n);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), graph), GGML_STATUS_SUCCESS);
        EXPECT_EQ(g_seen_threads.load(), n);
        // Drops the graph's allocation so that the next round can schedule the same graph again.
        ggml_backend_sched_reset(sched.get());
    }
}

TEST(ThreadsTest, ParallelForRunsEveryIndexOnce) {
    int calls = 0;
    // With no items the body is not called and the result is true.
    EXPECT_TRUE(parallel_for(0, 4, [&](int) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);

    // 5 items on 16 threads: five workers, the calling thread among them.
    Gate gate(5);
    // Guards the set of ids, which the five workers fill together. They lock it after the gate,
    // since holding it while waiting would keep the others from arriving.
    std::mutex m;
    std::set<std::thread::id> ids;
    std::vector<std::atomic<int>> runs(5);
    EXPECT_TRUE(parallel_for(5, 16, [&](int i) {
        gate.arrive_and_wait();
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
        runs[size_t(i)]++;
        return true;
    }));
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_TRUE(ids.count(std::this_thread::get_id()));
    for (const auto & r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ThreadsTest, ParallelForKeepsGoingAfterAFalseResult) {
    for (int threads : {1, 4}) {
        std::vector<std::atomic<int>> runs(20);
        // Only index 7 answers false. The overall result is then false, yet indices 8 to 19 still
        // run, on one thread as on four.
        EXPECT_FALSE(parallel_for(20, threads, [&](int i) { return runs[size_t(i)]++, i != 7; }));
        for (const auto & r : runs) EXPECT_EQ(r.load(), 1) << threads;
    }
}

TEST(ThreadsTest, ParallelForRethrowsAfterEveryWorkerJoined) {
    std::vector<std::atomic<int>> runs(10);
    std::atomic<int> active{0};
    try {
        parallel_for(10, 4, [&](int i) {
            active++;
            // The pause makes it likely that other workers are inside the body when index 3
            // throws, so a return before they joined would leave active above 0.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            runs[size_t(i)]++;
            active--;
            // Thrown after both counters are updated, so index 3 counts as run and as no longer
            // active.
            if (i == 3) throw JobError("index 3");
            return true;
        });
        ADD_FAILURE() << "no exception";
    } catch (const JobError & e) {
        EXPECT_STREQ(e.what(), "index 3");
        EXPECT_EQ(active.load(), 0);
    }
    // The other three workers take the remaining indices after the failure, so all ten have run.
    for (const auto & r : runs) EXPECT_EQ(r.load(), 1);

    // One thread: the exception leaves at once.
    int calls = 0;
    EXPECT_THROW(parallel_for(10, 1,
                              [&](int i) -> bool {
                                  ++calls;
                                  if (i == 2) throw JobError("first");
                                  return true;
                              }),
                 JobError);
    // Indices 0, 1 and 2 were called; nothing runs after the throw.
    EXPECT_EQ(calls, 3);
}

TEST(ThreadsTest, TheLowestNumberedWorkersExceptionWins) {
    // parallel_for: the calling thread is worker 0.
    Gate gate(4);
    const auto caller = std::this_thread::get_id();
    try {
        // The gate makes each of the four workers take one index and throw, so the choice among
        // four exceptions is really tested.
        parallel_for(4, 4, [&](int) -> bool {
            gate.arrive_and_wait();
            throw JobError(std::this_thread::get_id() == caller ? "caller" : "other");
        });
        ADD_FAILURE() << "no exception";
    } catch (const JobError & e) {
        EXPECT_STREQ(e.what(), "caller");
    }
    // run_workers numbers its workers itself.
    try {
        run_workers(4, [](int w) {
            // Workers 2 and 3 both throw, and 2 must win whichever of them fails first.
            if (w >= 2) throw JobError("worker " + std::to_string(w));
        });
        ADD_FAILURE() << "no exception";
    } catch (const JobError & e) {
        EXPECT_STREQ(e.what(), "worker 2");
    }
}

TEST(ThreadsTest, AFailedThreadStartIsRethrownFirst) {
    // The second start fails: the caller takes no index, the one started worker runs them all,
    // and its own failure yields to the start failure.
    StartLimit limit(1);
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> runs(10);
    std::atomic<int> on_caller{0};
    EXPECT_THROW(parallel_for(10, 4,
                              [&](int i) -> bool {
                                  runs[size_t(i)]++;
                                  if (std::this_thread::get_id() == caller) on_caller++;
                                  if (i == 5) throw JobError("job");
                                  return true;
                              }),
                 std::system_error);
    EXPECT_EQ(on_caller.load(), 0);
    int ran = 0;
    for (const auto & r : runs) ran += r.load();
    // Indices 0 to 5 make six runs.
    EXPECT_EQ(ran, 6);  // the worker stopped at its failure on index 5

    // Now the very first start fails, so there is no worker to take over, and the caller must
    // still not run its own part as worker 0.
    fail_thread_starts_after(0);
    bool worker0_ran = false;
    EXPECT_THROW(run_workers(3, [&](int w) { worker0_ran |= w == 0; }), std::system_error);
    EXPECT_FALSE(worker0_ran);
}

}  // namespace
}  // namespace sornak::test
