// Worker threads: the default thread-count rule, the compute back ends' thread count, and
// parallel loops whose every failure reaches the caller. No pool is kept: every call starts its
// own threads and joins them all before it returns.
#pragma once

#include <ggml-backend.h>

#include <functional>

namespace sornak {

// The hardware thread count, at least 1.
int hardware_threads();

// `requested` when 0 < requested < H, else H (H = hardware threads). Callers without a count of
// their own pass 8, which makes the default min(8, H).
int resolve_thread_count(int requested);
// The same rule for a given hardware count (0 counts as 1).
int resolve_thread_count(int requested, unsigned hardware);
// The thread count of a call: `requested` when at least 1, else min(8, H).
int threads_or_default(int requested);

// Sets the thread count of every back end of `sched` whose registry offers
// "ggml_backend_set_n_threads"; others are left alone. n < 1 becomes min(8, H). Returns n, also
// when `sched` is null (then nothing is called).
int set_backend_threads(ggml_backend_sched_t sched, int n);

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
