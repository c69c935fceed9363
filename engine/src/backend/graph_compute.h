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

// Sets the CPU back ends of `sched` to graph_thread_count(graph_work(graph), budget), where a
// budget below 1 is the engine's default, then computes the graph with a short scheduler slice
// (scheduler_slice.h). SORNAK_GRAPH_THREADS_OFF=1 keeps every graph on the whole budget.
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, int budget);

// The same on a single back end.
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, int budget);

}  // namespace sornak
