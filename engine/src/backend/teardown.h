// Freeing ggml objects without ever taking the engine down, and graph allocation on a scheduler
// with a debug report whenever a back end's compute-buffer size changes.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>

namespace sornak {

// Each frees its object (null does nothing). Anything thrown is logged as a warning and
// swallowed; with SORNAK_TEST_TEARDOWN_THROW set, a test exception is raised and contained after
// the free. The scheduler's entry in the buffer-size table goes with it.
void backend_free_contained(ggml_backend_t backend);
void buffer_free_contained(ggml_backend_buffer_t buffer);
void sched_free_contained(ggml_backend_sched_t sched);

// Frees a run's scheduler and graph context and empties both slots.
void free_run_graph(ggml_backend_sched_t * sched_slot, ggml_context ** ctx_slot);

// Allocates the graph on the scheduler; false on failure (the caller reports it). Logs at debug
// level "<tag>@<site>: sched buffer <backend> -> <MB> MB" for every back end whose compute-buffer
// size differs from this scheduler's previous allocation (all of them the first time); `extent`
// (frames, tokens, ...) is appended when it is not negative.
bool sched_alloc_graph_reported(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * tag, int site,
                                int64_t extent);

// The bytes of every back end's compute buffer of the scheduler.
size_t sched_buffer_bytes(ggml_backend_sched_t sched);

// Test seam: after `n` more allocations through sched_alloc_graph_reported every further one fails
// as if memory had run out (nothing is allocated). A negative `n` lifts the limit.
void fail_graph_allocations_after(int n);

}  // namespace sornak
