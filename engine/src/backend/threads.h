// Worker threads: the default thread count, the compute back ends' thread count, and parallel
// loops whose every failure reaches the caller. No pool is kept: every call starts its own
// threads and joins them all before it returns.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <functional>

namespace sornak {

// The hardware thread count, at least 1.
int hardware_threads();

// The engine's thread count for work nobody gave a count: what the processors this process may
// use have free right now (run_thread_count over read_processor_counts, thread_budget.h).
int default_thread_count();

// The thread count of a call: `requested` when at least 1, else default_thread_count().
int threads_or_default(int requested);

// The thread count of a run, decided once at its start: threads_or_default(requested), and the
// compute threads' spin throttled when that many outnumber the processors free now, else let
// go (spin_throttle.h).
int decide_run_threads(int requested);

// Workers of a front end over `frames` frames: threads_or_default(requested), but no more than
// one per kFramesPerWorker frames (a worker costs a thread start, and a short input is done before
// more of them would have started), at least 1.
inline constexpr int kFramesPerWorker = 64;
int frame_workers(int requested, int64_t frames);

// Sets the thread count of every back end of `sched` whose registry offers
// "ggml_backend_set_n_threads"; others are left alone. n < 1 becomes default_thread_count().
// Returns n, also when `sched` is null (then nothing is called).
int set_backend_threads(ggml_backend_sched_t sched, int n);

// The same for one back end (n at least 1); false when its registry lacks the function.
bool set_backend_thread_count(ggml_backend_t backend, int n);

// Calls job(i) once for every i in 0 … count-1 on min(threads, count) workers (threads < 1: all
// hardware threads), the calling thread being worker 0; indices are handed out dynamically.
// Returns true when every call returned true. A job that throws ends its worker's loop (the
// others still run the remaining indices); after every thread joined, a failure to start a thread
// is rethrown first, else the exception of the lowest-numbered worker.
bool parallel_for(int count, int threads, const std::function<bool(int index)> & job);

// Runs body(w) for every worker w in 0 … n_workers-1: n_workers-1 new threads, the calling thread
// being worker 0 (n_workers ≤ 1: only the calling thread). Exceptions are kept per worker and,
// after every thread joined, rethrown in the order: start failure, then worker 0, 1, ….
void run_workers(int n_workers, const std::function<void(int worker)> & body);

// Test seam: after `n` more successful thread starts every start fails as if the system refused
// it (std::system_error). A negative `n` lifts the limit.
void fail_thread_starts_after(int n);

}  // namespace sornak
