#include "backend/graph_compute.h"

#include <algorithm>
#include <cmath>

#include "backend/scheduler_slice.h"
#include "backend/spin_throttle.h"
#include "backend/threads.h"
#include "core/switches.h"

namespace sornak {
namespace {

double elements(const ggml_tensor * t) { return t ? static_cast<double>(ggml_nelements(t)) : 0.0; }

// Multiply-adds count two operations each.
double node_work(const ggml_tensor * t) {
    const ggml_tensor * a = t->src[0];
    const ggml_tensor * b = t->src[1];
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return 0;
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_CUSTOM:
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
            // Each output element is a dot product over the first input's rows.
            return a ? 2.0 * static_cast<double>(a->ne[0]) * elements(t) : elements(t);
        case GGML_OP_OUT_PROD:
            return a ? 2.0 * static_cast<double>(a->ne[1]) * elements(t) : elements(t);
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_CONV_TRANSPOSE_2D:
        case GGML_OP_CONV_2D:
        case GGML_OP_CONV_3D:
        case GGML_OP_CONV_2D_DW:
            // The kernel comes first: each output element sums one output channel's kernel.
            return a ? 2.0 * elements(a) / std::max<double>(1.0, static_cast<double>(a->ne[3])) * elements(t)
                     : elements(t);
        case GGML_OP_FLASH_ATTN_EXT:
            // Scores and the weighted sum: two products over every query and key.
            return a && b ? 4.0 * elements(a) * static_cast<double>(b->ne[1]) : elements(t);
        default:
            return elements(t);
    }
}

// The CPU back end asks it after every operation, on the computation's first thread.
bool between_operations(void *) {
    sample_spin_contention();
    return false;
}

// Before each computation: the back end's threads and its question between operations.
void prepare(ggml_backend_t backend, int threads) {
    set_backend_thread_count(backend, threads);
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) return;
    auto set_callback = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
    if (set_callback) set_callback(backend, between_operations, nullptr);
}

constexpr int kMarkWord = GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1;
constexpr int32_t kSplitDependentMark = 0x53504c54;  // "SPLT"

// ggml's attention shares one query's keys out among the threads and adds up their parts, so
// its rounding follows the thread count too.
bool holds_split_dependent(ggml_cgraph * graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor * node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_FLASH_ATTN_EXT || split_dependent(node)) return true;
    }
    return false;
}

int threads_for(ggml_cgraph * graph, int budget) {
    budget = threads_or_default(budget);
    if (env_truthy("SORNAK_GRAPH_THREADS_OFF")) return budget;
    const double work = graph_work(graph);
    if (work < kHeldSmallGraphWork && spin_throttled() && !holds_split_dependent(graph)) return 1;
    return graph_thread_count(work, budget);
}

}  // namespace

ggml_tensor * mark_split_dependent(ggml_tensor * op) {
    GGML_ASSERT(op->op == GGML_OP_CUSTOM);
    op->op_params[kMarkWord] = kSplitDependentMark;
    return op;
}

bool split_dependent(const ggml_tensor * op) {
    return op && op->op == GGML_OP_CUSTOM && op->op_params[kMarkWord] == kSplitDependentMark;
}

double graph_work(const ggml_cgraph * graph) {
    if (!graph) return 0;
    auto * g = const_cast<ggml_cgraph *>(graph);  // ggml's accessors take a mutable graph
    double work = 0;
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        if (const ggml_tensor * t = ggml_graph_node(g, i)) work += node_work(t);
    }
    return work;
}

int graph_thread_count(double work, int budget) {
    budget = std::max(1, budget);
    if (!(work > 0)) return 1;
    const double wanted = std::ceil(work / kWorkPerThread);
    return wanted >= budget ? budget : std::max(1, static_cast<int>(wanted));
}

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, int budget) {
    const int threads = threads_for(graph, budget);
    const int n_backends = sched ? ggml_backend_sched_get_n_backends(sched) : 0;
    for (int i = 0; i < n_backends; ++i) prepare(ggml_backend_sched_get_backend(sched, i), threads);
    sample_spin_contention();
    const ScopedComputeSlice slice(threads);
    return ggml_backend_sched_graph_compute(sched, graph);
}

ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, int budget) {
    const int threads = threads_for(graph, budget);
    prepare(backend, threads);
    sample_spin_contention();
    const ScopedComputeSlice slice(threads);
    return ggml_backend_graph_compute(backend, graph);
}

}  // namespace sornak
