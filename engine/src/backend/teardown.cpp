/*
 * Frees back ends, buffers and schedulers so that a thrown exception ends in a log line, and
 * allocates graphs while tracking each scheduler's buffer sizes. The three contained frees go
 * through free_contained, which runs the call inside contain. Allocation records sizes in a table
 * keyed by scheduler, and sched_free_contained removes the entry, so a scheduler that has
 * allocated should be freed through it or free_run_graph. A mutex guards the table, while the
 * allocation limit is a separate atomic.
 */
#include "backend/teardown.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/switches.h"
#include "debug/dump.h"

namespace sornak {
namespace {

// The last compute-buffer size per back end of every scheduler that allocated a graph. The
// engine's only state shared between sessions.
std::mutex g_table_mutex;
std::unordered_map<ggml_backend_sched_t, std::vector<uint64_t>> g_buffer_sizes;

// No real buffer has this size, so a back end's first allocation counts as a change even at 0
// bytes.
constexpr uint64_t kUnseen = std::numeric_limits<uint64_t>::max();

// Allocations left before the test seam refuses them; negative: no limit.
std::atomic<int> g_allocation_budget{-1};

// Takes one allocation from the limit without a lock. A failed exchange reloads the budget and the
// loop tests it again, so threads racing for the last one cannot both get it. With a budget of 2,
// two calls pass (2 to 1, 1 to 0) and the third is refused; the count stays at 0 and never slips
// to -1, which would mean no limit.
bool take_allocation_budget() {
    int budget = g_allocation_budget.load(std::memory_order_relaxed);
    while (budget >= 0) {
        if (budget == 0) return false;
        if (g_allocation_budget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) return true;
    }
    return true;
}

// Runs `fn`; logs and swallows whatever it throws.
template <typename Fn>
bool contain(const char * function, Fn && fn) {
    try {
        fn();
        return true;
    } catch (const std::exception & e) {
        log_message(kLogWarning, "%s threw during teardown (contained; resource may leak): %s", function, e.what());
    } catch (...) {
        log_message(kLogWarning, "%s threw an unknown exception during teardown (contained; resource may leak)",
                    function);
    }
    return false;
}

// The free, then (with SORNAK_TEST_TEARDOWN_THROW set) a test exception contained the same way;
// `inject_after_failure` says whether the test exception follows a free that threw by itself.
template <typename Fn>
void free_contained(const char * function, bool inject_after_failure, Fn && free_fn) {
    const bool freed = contain(function, free_fn);
    // This runs in a contain call of its own, after the real free has finished, so the injected
    // exception cannot interrupt that free.
    if ((freed || inject_after_failure) && getenv_nonempty("SORNAK_TEST_TEARDOWN_THROW"))
        contain(function, [] { throw std::runtime_error("SORNAK_TEST_TEARDOWN_THROW fault injection"); });
}

}  // namespace

void backend_free_contained(ggml_backend_t backend) {
    if (backend) free_contained("ggml_backend_free", false, [&] { ggml_backend_free(backend); });
}

void buffer_free_contained(ggml_backend_buffer_t buffer) {
    if (buffer) free_contained("ggml_backend_buffer_free", false, [&] { ggml_backend_buffer_free(buffer); });
}

void sched_free_contained(ggml_backend_sched_t sched) {
    if (!sched) return;
    free_contained("ggml_backend_sched_free", true, [&] { ggml_backend_sched_free(sched); });
    // Locking a mutex can throw, and that must not escape a teardown either. The entry has to go
    // because a later scheduler may get the same address and would then be compared with stale
    // sizes.
    try {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        g_buffer_sizes.erase(sched);
    } catch (...) {
    }
}

void free_run_graph(ggml_backend_sched_t * sched_slot, ggml_context ** ctx_slot) {
    if (sched_slot) {
        sched_free_contained(*sched_slot);
        *sched_slot = nullptr;
    }
    if (ctx_slot && *ctx_slot) {
        ggml_free(*ctx_slot);
        *ctx_slot = nullptr;
    }
}

size_t sched_buffer_bytes(ggml_backend_sched_t sched) {
    size_t bytes = 0;
    const int n = sched ? ggml_backend_sched_get_n_backends(sched) : 0;
    for (int i = 0; i < n; ++i)
        bytes += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
    return bytes;
}

bool sched_alloc_graph_reported(ggml_backend_sched_t sched, ggml_cgraph * graph, const char * tag, int site,
                                int64_t extent) {
    dump_keep_inputs(graph);
    // The limit is charged first: a refused call never reaches ggml, and an allocation that ggml
    // itself fails has still used one up.
    if (!take_allocation_budget() || !ggml_backend_sched_alloc_graph(sched, graph)) return false;

    // Carries one allocation's changes out of the lock, so that logging happens without it.
    thread_local std::vector<std::pair<std::string, uint64_t>> changes;
    // The vector keeps its capacity from call to call on this thread, so the previous report must
    // be emptied first.
    changes.clear();
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        std::vector<uint64_t> & sizes = g_buffer_sizes[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        // Sizes already recorded survive the resize; only added slots start as unseen.
        sizes.resize(static_cast<size_t>(n), kUnseen);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            if (size == sizes[static_cast<size_t>(i)]) continue;
            sizes[static_cast<size_t>(i)] = size;
            changes.emplace_back(ggml_backend_name(backend), size);
        }
    }
    for (const auto & [backend, size] : changes) {
        // Decimal megabytes: 1,500,000 bytes are logged as 1.5 MB.
        const double mb = static_cast<double>(size) / 1e6;
        if (extent < 0)
            log_message(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB", tag, site, backend.c_str(), mb);
        else
            log_message(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", tag, site, backend.c_str(), mb,
                        static_cast<long long>(extent));
    }
    return true;
}

void fail_graph_allocations_after(int n) { g_allocation_budget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

}  // namespace sornak
