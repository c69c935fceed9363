// A graph's estimated work, the threads it gets from it, and that the CPU back end computes each
// graph on that many.
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "backend/graph_compute.h"
#include "backend/scheduler_slice.h"
#include "backend/spin_throttle.h"
#include "support/backend.h"

namespace sornak::test {
namespace {

// Holds a context made with no_alloc set, so its tensors have shapes and types but no data: enough
// for graph_work to count, not to compute. There is room for 64 tensors and one default-sized
// graph. Tensors and graphs live in ctx's memory, so no pointer from here may be used after the
// Graph is gone.
struct Graph {
    Graph() : ctx(ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true})) {}
    ggml_tensor * f32(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
        return ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, a, b, c, d);
    }
    // Expanding from out also adds every operation it depends on, so a case names only its last
    // tensor and the whole chain is counted.
    ggml_cgraph * of(ggml_tensor * out) {
        ggml_cgraph * g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, out);
        return g;
    }
    ggml_context_ptr ctx;
};

// Empty callbacks in the two signatures ggml asks for, one for ggml_map_custom1 and one for
// ggml_custom_4d. The work is counted without running the graph, so neither is called.
void nothing(ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void fill(ggml_tensor *, int, int, void *) {}

TEST(GraphComputeTest, GraphWork) {
    struct Case {
        const char * what;
        std::function<ggml_cgraph *(Graph &)> build;
        double expected;
    };
    // Products are counted as two operations for each output value and each element summed into
    // it. In the first case 64x32 by 64x4 gives 32x4 = 128 values of 64 multiply-adds each: 2 · 64
    // · 128 = 16384.
    const Case cases[] = {
        {"product: two operations per multiply-add",
         [](Graph & g) { return g.of(ggml_mul_mat(g.ctx.get(), g.f32(64, 32), g.f32(64, 4))); }, 2.0 * 64 * 32 * 4},
        {"batched product", [](Graph & g) { return g.of(ggml_mul_mat(g.ctx.get(), g.f32(16, 8, 3), g.f32(16, 5, 3))); },
         2.0 * 16 * 8 * 5 * 3},
        {"element-wise operations count their output",
         [](Graph & g) {
             // The sum and the relu each put out 100 · 3 = 300 values, hence 600; the input itself
             // is a leaf and adds nothing.
             ggml_tensor * a = g.f32(100, 3);
             return g.of(ggml_relu(g.ctx.get(), ggml_add(g.ctx.get(), a, a)));
         },
         600},
        {"views and reshapes cost nothing",
         [](Graph & g) {
             // Only ggml_cont and ggml_scale count, 24 values each: 48. The transpose and the
             // reshape merely describe the same data anew.
             ggml_tensor * c = ggml_cont(g.ctx.get(), ggml_transpose(g.ctx.get(), g.f32(6, 4)));
             return g.of(ggml_scale(g.ctx.get(), ggml_reshape_2d(g.ctx.get(), c, 8, 3), 2.0f));
         },
         48},
        {"the engine's own operations as products over their first input's rows",
         [](Graph & g) {
             // The output has 7 · 10 = 70 values, each charged as a product over the 32 values in
             // a row of args[0]: 2 · 32 · 70 = 4480. The second input does not enter the sum.
             ggml_tensor * args[] = {g.f32(32, 10), g.f32(32, 7)};
             return g.of(
                 ggml_custom_4d(g.ctx.get(), GGML_TYPE_F32, 7, 10, 1, 1, args, 2, fill, GGML_N_TASKS_MAX, nullptr));
         },
         2.0 * 32 * 70},
        {"custom maps alike",
         [](Graph & g) {
             // The output has the input's shape, 320 values, each charged for a row of 32: 20480.
             return g.of(ggml_map_custom1(g.ctx.get(), g.f32(32, 10), nothing, GGML_N_TASKS_MAX, nullptr));
         },
         2.0 * 32 * 320},
        {"attention: scores and weighted sum over every query and key",
         [](Graph & g) {
             // Ten queries meet 32 keys in each of 4 heads, 1280 pairs of length 64. Each pair
             // costs a multiply-add per element for the score and another for the weighted sum, so
             // four operations: 4 · 64 · 1280 = 327680.
             ggml_tensor * q = g.f32(64, 10, 4);
             ggml_tensor * k = ggml_new_tensor_3d(g.ctx.get(), GGML_TYPE_F16, 64, 32, 4);
             ggml_tensor * v = ggml_new_tensor_3d(g.ctx.get(), GGML_TYPE_F16, 64, 32, 4);
             return g.of(ggml_flash_attn_ext(g.ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
         },
         4.0 * 64 * 10 * 4 * 32},
        {"depthwise convolution: the kernel of one channel per output",
         [](Graph & g) {
             // Stride 1 and padding 1 keep the 10x10 size under a 3x3 kernel, so 8 channels give
             // 800 outputs. Each sees the 9 weights of its own channel, not all 8 channels: 2 · 9
             // · 800 = 14400.
             return g.of(ggml_conv_2d_dw_direct(g.ctx.get(), g.f32(3, 3, 1, 8), g.f32(10, 10, 8), 1, 1, 1, 1, 1, 1));
         },
         2.0 * 9 * 800},
    };
    for (const Case & c : cases) {
        Graph g;
        EXPECT_DOUBLE_EQ(graph_work(c.build(g)), c.expected) << c.what;
    }
    EXPECT_EQ(graph_work(nullptr), 0);
}

TEST(GraphComputeTest, GraphThreadCount) {
    struct Case {
        double work;
        int budget, expected;
    };
    // The work is divided by kWorkPerThread and rounded up, so one operation past three shares
    // asks for a fourth thread. The result is then held between one and the budget, and stays at
    // one even for a budget of 0 or negative work.
    for (const Case c :
         {Case{0, 8, 1}, Case{1, 8, 1}, Case{kWorkPerThread, 8, 1}, Case{3 * kWorkPerThread, 8, 3},
          Case{3 * kWorkPerThread + 1, 8, 4}, Case{1e12, 8, 8}, Case{1e12, 1, 1}, Case{1e12, 0, 1}, Case{-5, 4, 1}}) {
        EXPECT_EQ(graph_thread_count(c.work, c.budget), c.expected) << c.work << " on " << c.budget;
    }
}

// Every thread of the recording operation stores the same nth here, hence the atomic. Tests set it
// to 0 beforehand, so a graph that never ran cannot pass on an older count.
std::atomic<int> g_seen_threads{0};

void record_threads(ggml_tensor *, const ggml_tensor *, int, int nth, void *) { g_seen_threads.store(nth); }
void record_custom_threads(ggml_tensor *, int, int nth, void *) { g_seen_threads.store(nth); }

// One slot per thread index, each written by its own thread, since the slice is read for the
// thread that asks. Threads past the 64th are not recorded.
std::array<std::atomic<uint64_t>, 64> g_thread_slices;

void record_slices(ggml_tensor *, const ggml_tensor *, int ith, int, void *) {
    if (ith < static_cast<int>(g_thread_slices.size())) g_thread_slices[ith] = scheduler_slice_ns();
}

// A graph of one recording operation over `rows` rows of 512 values: 2 · 512 · 512 · rows of work.
struct RecordingGraph {
    explicit RecordingGraph(int64_t rows, ggml_custom1_op_t record = record_threads) {
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(64, false), nullptr, true};
        ctx.reset(ggml_init(params));
        ggml_tensor * a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 512, rows);
        // GGML_N_TASKS_MAX puts the operation on all threads the graph is given, so the nth it
        // sees is the graph's thread count.
        ggml_tensor * out = ggml_map_custom1(ctx.get(), a, record, GGML_N_TASKS_MAX, nullptr);
        graph = ggml_new_graph_custom(ctx.get(), 64, false);
        ggml_build_forward_expand(graph, out);
    }
    ggml_context_ptr ctx;
    ggml_cgraph * graph = nullptr;
};

// The same work in a custom operation that says its bits follow its threads' split, or beside
// ggml's attention.
struct SplitDependentGraph {
    SplitDependentGraph(int64_t rows, bool attention) {
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(64, false), nullptr, true};
        ctx.reset(ggml_init(params));
        ggml_tensor * args[1] = {ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 512, rows)};
        ggml_tensor * out = ggml_custom_4d(ctx.get(), GGML_TYPE_F32, 512, rows, 1, 1, args, 1, record_custom_threads,
                                           GGML_N_TASKS_MAX, nullptr);
        graph = ggml_new_graph_custom(ctx.get(), 64, false);
        // With attention the custom operation stays unmarked, so only the attention node can be
        // the reason the graph keeps its threads.
        ggml_build_forward_expand(graph, attention ? out : mark_split_dependent(out));
        if (attention) {
            ggml_tensor * q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 64, 1, 2);
            ggml_tensor * kv = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 64, 16, 2);
            // Adds just 4 · 64 · 2 · 16 = 8192 of work, too little to move the graph past a work
            // limit by itself.
            ggml_build_forward_expand(graph, ggml_flash_attn_ext(ctx.get(), q, kv, kv, nullptr, 0.125f, 0.0f, 0.0f));
        }
    }
    ggml_context_ptr ctx;
    ggml_cgraph * graph = nullptr;
};

// Sets a switch for the life of the scope.
struct SwitchOn {
    // Keeps the pointer, not a copy, so the name must outlive the object; the callers pass
    // literals.
    explicit SwitchOn(const char * name) : name_(name) { setenv(name, "1", 1); }
    ~SwitchOn() { unsetenv(name_); }
    // A copy would unset the variable when it died, while the first object still counted on it.
    SwitchOn(const SwitchOn &) = delete;
    SwitchOn & operator=(const SwitchOn &) = delete;
    const char * name_;
};

TEST(GraphComputeTest, EachGraphRunsOnTheThreadsItsWorkCanUse) {
    register_test_backends();
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_ptr backend(ggml_backend_dev_init(cpu, nullptr));
    ASSERT_TRUE(backend);
    ggml_backend_t raw = backend.get();
    // Declared after the back end and so destroyed before it, as the scheduler keeps using the
    // back end it was given.
    ggml_backend_sched_ptr sched(ggml_backend_sched_new(&raw, nullptr, 1, 64, false, false));

    struct Case {
        const char * what;
        int64_t rows;  // 1: a quarter of kWorkPerThread; 64: sixteen times it
        int budget, expected;
        bool switch_on;
    };
    // 64 rows make 2 · 512 · 512 · 64 = 33554432 of work, a little over sixteen shares, which
    // rounds up to 17. The budget of 40 lies above that, so there the work decides and not the
    // budget. The last case shows that neither the switch nor an earlier count sticks to the
    // scheduler or back end.
    const Case cases[] = {
        {"a tiny graph on one thread", 1, 3, 1, false},
        {"a large graph on the whole budget", 64, 3, 3, false},
        {"a large graph on a budget it cannot fill", 64, 40, 17, false},
        {"the switch keeps the whole budget", 1, 3, 3, true},
        {"tiny again after the switch", 1, 2, 1, false},
    };
    for (const Case & c : cases) {
        std::unique_ptr<SwitchOn> on;
        if (c.switch_on) on = std::make_unique<SwitchOn>("SORNAK_GRAPH_THREADS_OFF");
        // Two graphs, because the scheduler allocates the tensors of the one it computes, while
        // the back end called directly needs them in a buffer already.
        const RecordingGraph for_sched(c.rows), for_backend(c.rows);
        g_seen_threads = 0;
        ASSERT_EQ(compute_graph(sched.get(), for_sched.graph, c.budget), GGML_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_seen_threads.load(), c.expected) << c.what << " (scheduler)";
        // Drops the scheduler's hold on this graph before its context goes and the next case's
        // graph is allocated.
        ggml_backend_sched_reset(sched.get());

        ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(for_backend.ctx.get(), raw));
        ASSERT_TRUE(buffer);
        g_seen_threads = 0;
        ASSERT_EQ(compute_graph(raw, for_backend.graph, c.budget), GGML_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_seen_threads.load(), c.expected) << c.what << " (back end)";
    }
}

// While the spin is throttled a barrier costs a sleep and a wake-up: a small graph runs on one
// thread, unless an operation of it would give other bits on fewer threads; a larger one still
// runs on what its work can use, and the small one gets its threads back once the throttle is let
// go.
TEST(GraphComputeTest, WhileTheSpinIsThrottledASmallGraphRunsOnOneThread) {
    ggml_backend_t backend = cpu_backend();
    ASSERT_NE(backend, nullptr);
    constexpr int kBudget = 4;
    throttle_spin_for_run(kBudget, 0, kBudget);  // more threads than free processors: held
    if (!spin_throttled()) GTEST_SKIP() << "the compute threads do not run on libgomp";

    struct Case {
        const char * what;
        int64_t rows;  // 64: below kHeldSmallGraphWork; 128: above it
        bool held;
        enum { kPlain, kMarked, kAttention } kind;
        int expected;
    };
    // 64 rows would fill 17 threads by work alone, well over the budget of 4, so a count of 1 can
    // only come from the throttle.
    const Case cases[] = {
        {"a small graph while held", 64, true, Case::kPlain, 1},
        {"a small graph whose bits follow its split, while held", 64, true, Case::kMarked, kBudget},
        {"a small graph with ggml's attention, while held", 64, true, Case::kAttention, kBudget},
        {"a larger graph while held", 128, true, Case::kPlain, kBudget},
        {"the small graph once let go", 64, false, Case::kPlain, kBudget},
    };
    for (const Case & c : cases) {
        // Nothing holds the throttle again afterwards, so cases that need it held must come before
        // the one that lets it go.
        if (!c.held) release_spin_throttle();
        ASSERT_EQ(spin_throttled(), c.held) << c.what;
        const RecordingGraph recording(c.rows);
        const SplitDependentGraph marked(c.rows, c.kind == Case::kAttention);
        // Both graphs are built, but only the chosen one gets a buffer and runs; the other is just
        // metadata.
        ggml_context * ctx = c.kind == Case::kPlain ? recording.ctx.get() : marked.ctx.get();
        ggml_cgraph * graph = c.kind == Case::kPlain ? recording.graph : marked.graph;
        ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx, backend));
        ASSERT_TRUE(buffer);
        g_seen_threads = 0;
        ASSERT_EQ(compute_graph(backend, graph, kBudget), GGML_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(g_seen_threads.load(), c.expected) << c.what;
    }
}

// On a busy machine a woken compute thread should get its processor back at once, not after
// another program's slice: every thread of a computation runs on the short slice, and the
// calling thread has its own slice back afterwards.
TEST(GraphComputeTest, ComputeThreadsRunOnTheShortSlice) {
    // Read before any computation, as the value the calling thread must come back to.
    const uint64_t own = scheduler_slice_ns();
    if (own == 0) GTEST_SKIP() << "the kernel grants no slices of choice";
    ggml_backend_t backend = cpu_backend();
    constexpr int kThreads = 4;
    for (const bool off : {false, true}) {
        std::unique_ptr<SwitchOn> on;
        if (off) on = std::make_unique<SwitchOn>("SORNAK_SHORT_SLICE_OFF");
        // 64 rows are work enough for all four threads, so each slot checked below is written.
        const RecordingGraph graph(64, record_slices);
        ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(graph.ctx.get(), backend));
        ASSERT_TRUE(buffer);
        // Clears the first round's readings, which could otherwise stand in for a thread that did
        // not run.
        for (auto & s : g_thread_slices) s = 0;
        ASSERT_EQ(compute_graph(backend, graph.graph, kThreads), GGML_STATUS_SUCCESS);
        if (!off) {
            for (int i = 0; i < kThreads; ++i) EXPECT_EQ(g_thread_slices[i].load(), kComputeSliceNs) << "thread " << i;
        } else {
            // Thread 0 of the team is the caller, so with the switch set it must compute on the
            // slice it came with.
            EXPECT_EQ(g_thread_slices[0].load(), own) << "the calling thread, switched off";
        }
        EXPECT_EQ(scheduler_slice_ns(), own) << (off ? "switched off" : "switched on");
    }
}

}  // namespace
}  // namespace sornak::test
