/*
 * Starts short-lived threads for parallel work and settles how many a call, a run or a ggml back
 * end gets. The default count comes from a live reading of processor load, so it can differ from
 * call to call; decide_run_threads also sets the spin throttle from such a reading. parallel_for
 * hands out indices on top of run_workers, which keeps exceptions per worker and joins its threads
 * before it rethrows one.
 */
#include "backend/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/spin_throttle.h"
#include "backend/thread_budget.h"

namespace sornak {
namespace {

// Remaining thread starts before the test seam refuses them; negative means unlimited.
std::atomic<int> g_start_budget{-1};

// Takes one start from the budget, or throws the kind of error std::thread throws when the system
// refuses a thread. A failed exchange reloads the count, so two racing callers cannot both take
// the last start.
void take_start_budget() {
    int budget = g_start_budget.load(std::memory_order_relaxed);
    while (budget >= 0) {
        if (budget == 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        }
        if (g_start_budget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) return;
    }
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
int hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

int default_thread_count() { return run_thread_count(read_processor_counts(), 0); }

int threads_or_default(int requested) { return requested >= 1 ? requested : default_thread_count(); }

int decide_run_threads(int requested) {
    // Held, the throttle has seen load that lasted a moment ago: no second look is needed.
    const ProcessorCounts counts =
        spin_throttled() ? read_processor_counts() : steady_counts(requested, &read_processor_counts, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRunStartRereadMs));
        });
    // Team and throttle are settled from one reading, so they cannot disagree about how many
    // processors are free.
    const int team = run_thread_count(counts, requested);
    throttle_spin_for_run(team, free_processors(counts), counts.hardware);
    return team;
}

int frame_workers(int requested, int64_t frames) {
    // 200 frames allow 200 / 64 = 3 workers, so a request for 8 gives 3; 63 frames give 0, raised
    // to 1.
    const int64_t most = std::max<int64_t>(1, frames / kFramesPerWorker);
    return static_cast<int>(std::min<int64_t>(threads_or_default(requested), most));
}

bool set_backend_thread_count(ggml_backend_t backend, int n) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) return false;
    auto set_n_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (!set_n_threads) return false;
    set_n_threads(backend, std::max(1, n));
    return true;
}

int set_backend_threads(ggml_backend_sched_t sched, int n) {
    n = threads_or_default(n);
    if (!sched) return n;
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) set_backend_thread_count(ggml_backend_sched_get_backend(sched, i), n);
    return n;
}

void fail_thread_starts_after(int n) { g_start_budget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

void run_workers(int n_workers, const std::function<void(int worker)> & body) {
    if (n_workers <= 1) {
        body(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
    std::exception_ptr start_error;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_workers - 1));
    // An exception that left a thread's function would end the process, so it is stored. Each
    // worker writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    auto guarded = [&body, &errors](int worker) {
        try {
            body(worker);
        } catch (...) {
            errors[static_cast<size_t>(worker)] = std::current_exception();
        }
    };
    for (int w = 1; w < n_workers; ++w) {
        try {
            take_start_budget();
            threads.emplace_back(guarded, w);
        } catch (...) {
            // The threads already started must still be joined: destroying a joinable std::thread
            // terminates the process.
            start_error = std::current_exception();
            break;
        }
    }
    // After a failed start the caller does no share of its own: the call fails anyway, and the
    // started workers still finish what they took on.
    if (!start_error) guarded(0);
    for (auto & t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const auto & e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

bool parallel_for(int count, int threads, const std::function<bool(int index)> & job) {
    if (count < 1) return true;
    if (threads < 1) threads = hardware_threads();
    const int n_workers = std::min(threads, count);
    if (n_workers == 1) {
        bool ok = true;
        for (int i = 0; i < count; ++i) {
            if (!job(i)) ok = false;
        }
        return ok;
    }
    // Relaxed order is enough: fetch_add alone makes each index unique, and the joins in
    // run_workers make the jobs' results visible. Each worker that runs to the end steps once past
    // count: 5 jobs on 2 workers leave next at 7.
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    run_workers(n_workers, [&](int) {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            if (!job(i)) ok.store(false, std::memory_order_relaxed);
        }
    });
    return ok.load(std::memory_order_relaxed);
}

}  // namespace sornak
