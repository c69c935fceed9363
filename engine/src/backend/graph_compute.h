// Every graph the engine computes goes through here, so that each gets the threads its work can
// keep busy: a decoder's per-token step holds microseconds of work, and every extra thread only
// adds a barrier wait to each of its operations (and a processor taken from other programs).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

namespace sornak {

// The estimated arithmetic of a graph: products and attention by their multiply-adds, every other
// operation by its output's size (the engine's own operations as if they were products over
// their first input's rows, which never undercounts the products among them).
double graph_work(const ggml_cgraph * graph);

// Threads for a graph of `work` on a run of `budget` threads: one per kWorkPerThread, at least 1,
// at most the budget.
int graph_thread_count(double work, int budget);
constexpr double kWorkPerThread = 2e6;

// While the spin is throttled (spin_throttle.h) each barrier puts the waiting threads to sleep and
// wakes them: a graph of less work than this (a decoder's step: a few dozen small operations) runs
// on one thread instead, which waits for no one.
constexpr double kHeldSmallGraphWork = 5e7;

// Marks a custom operation whose result's last bits follow how its threads split it: each thread
// hands its share to the linear-algebra library as one call, whose rounding follows the call's
// shape. A graph holding one, or ggml's attention, keeps its thread count while the spin is
// throttled, so that a session's answer does not change with the machine's load. The mark takes
// the last word of the operation's parameters, past what ggml keeps there for a custom operation.
ggml_tensor * mark_split_dependent(ggml_tensor * op);
bool split_dependent(const ggml_tensor * op);

// Sets the CPU back ends of `sched` to graph_thread_count(graph_work(graph), budget), where a
// budget below 1 is the engine's default (one thread for a small graph while the spin is
// throttled, unless it holds a split-dependent operation), then computes the graph with a short
// scheduler slice (scheduler_slice.h). SORNAK_GRAPH_THREADS_OFF=1 keeps every graph on the whole
// budget.
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, int budget);

// The same on a single back end.
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, int budget);

}  // namespace sornak
