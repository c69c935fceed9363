// Contained teardown (with the fault-injection switch) and the scheduler buffer report.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "backend/device_select.h"
#include "backend/teardown.h"
#include "support/isolated.h"
#include "support/log_lines.h"

namespace sornak {
namespace {

std::string injected_warning(const char * function) {
    return "L2 " + std::string(function) +
           " threw during teardown (contained; resource may leak): SORNAK_TEST_TEARDOWN_THROW fault injection\n";
}

// Makes a CPU back end, a buffer on it and a scheduler over it, frees all three contained (the
// scheduler through the run-graph slots) and reports whether the slots were emptied.
int make_and_free_all() {
    ggml_backend_t cpu = init_cpu_backend();
    if (!cpu) return 10;
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu, 64);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    if (!buffer || !sched || !ctx) return 11;
    test::log_lines_to_stderr();
    free_run_graph(&sched, &ctx);
    buffer_free_contained(buffer);
    backend_free_contained(cpu);
    return (sched == nullptr && ctx == nullptr) ? 0 : 12;
}

TEST(TeardownTest, InjectedFaultsAreLoggedAndContained) {
    // Any non-empty value is on, "0" included.
    for (const char * value : {"1", "0"}) {
        const auto r = test::run_isolated({{"SORNAK_TEST_TEARDOWN_THROW", value}}, make_and_free_all);
        EXPECT_EQ(r.exit_code, 0) << value;
        EXPECT_EQ(r.output, injected_warning("ggml_backend_sched_free") + injected_warning("ggml_backend_buffer_free") +
                                injected_warning("ggml_backend_free"))
            << value;
    }
}

TEST(TeardownTest, OrdinaryTeardownIsSilent) {
    for (const std::optional<std::string> & value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto r = test::run_isolated({{"SORNAK_TEST_TEARDOWN_THROW", value}}, make_and_free_all);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, "");
    }
}

TEST(TeardownTest, NullObjectsAreNothingToFreeEvenWithTheSwitch) {
    const auto r = test::run_isolated({{"SORNAK_TEST_TEARDOWN_THROW", "1"}}, [] {
        test::log_lines_to_stderr();
        backend_free_contained(nullptr);
        buffer_free_contained(nullptr);
        sched_free_contained(nullptr);
        ggml_backend_sched_t sched = nullptr;
        ggml_context * ctx = nullptr;
        free_run_graph(&sched, &ctx);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
}

// A scheduler over two CPU back ends (the second gets nothing to do) and graphs of n floats.
struct SchedFixture {
    ggml_backend_t backends[2] = {init_cpu_backend(), init_cpu_backend()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 64, false, false);
    ggml_context * ctx = nullptr;

    ~SchedFixture() {
        if (sched) ggml_backend_sched_free(sched);
        if (ctx) ggml_free(ctx);
        for (ggml_backend_t b : backends) ggml_backend_free(b);
    }

    ggml_cgraph * graph(int64_t n) {
        if (ctx) ggml_free(ctx);
        ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
        ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(a);
        ggml_tensor * out = ggml_scale(ctx, ggml_sqr(ctx, a), 2.0f);
        ggml_set_output(out);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        return gf;
    }

    // What the report must say about back end i after an allocation.
    std::string line(const char * prefix, int i, const char * suffix = "") const {
        char text[160];
        std::snprintf(text, sizeof text, "L4 %s: sched buffer CPU -> %.1f MB%s\n", prefix,
                      ggml_backend_sched_get_buffer_size(sched, backends[i]) / 1e6, suffix);
        return text;
    }
};

TEST(SchedReportTest, ReportsEachBackEndOnceAndThenOnlyChanges) {
    const auto r = test::run_isolated({}, [] {
        SchedFixture f;
        if (!f.sched) return 10;
        test::log_lines_to_stderr();
        std::string expected;
        auto step = [&](int64_t n, int64_t extent, bool expect_first, bool expect_second) {
            ggml_backend_sched_reset(f.sched);
            if (!sched_alloc_graph_reported(f.sched, f.graph(n), "parakeet", 3, extent)) return false;
            const std::string suffix = extent < 0 ? "" : " (extent " + std::to_string(extent) + ")";
            if (expect_first) expected += f.line("parakeet@3", 0, suffix.c_str());
            if (expect_second) expected += f.line("parakeet@3", 1, suffix.c_str());
            return true;
        };
        // First allocation: every back end, the idle one's 0 MB included. Same graph: nothing.
        // A larger graph: only the back end whose buffer grew.
        if (!step(300000, -1, true, true) || !step(300000, 7, false, false) || !step(900000, 12, true, false))
            return 11;
        std::fprintf(stderr, "expected:\n%s", expected.c_str());
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t split = r.output.find("expected:\n");
    ASSERT_NE(split, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(0, split), r.output.substr(split + 10));
    EXPECT_NE(r.output.find("L4 parakeet@3: sched buffer CPU -> 0.0 MB\n"), std::string::npos) << r.output;
}

TEST(SchedReportTest, AFreedSchedulerIsForgotten) {
    // A scheduler made after one was freed may sit at the same address; its first allocation must
    // still be reported in full.
    const auto r = test::run_isolated({}, [] {
        ggml_backend_t cpu = init_cpu_backend();
        if (!cpu) return 10;
        test::log_lines_to_stderr();
        for (int i = 0; i < 2; ++i) {
            ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
            ggml_context * ctx = ggml_init({ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true});
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 250000);
            ggml_set_input(a);
            ggml_tensor * out = ggml_sqr(ctx, a);
            ggml_set_output(out);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, out);
            if (!sched_alloc_graph_reported(sched, gf, "canary", i, -1)) return 11;
            free_run_graph(&sched, &ctx);
        }
        backend_free_contained(cpu);
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t second = r.output.find("L4 canary@1: sched buffer CPU -> ");
    EXPECT_EQ(r.output.find("L4 canary@0: sched buffer CPU -> "), 0u) << r.output;
    ASSERT_NE(second, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\n'), second - 1) << r.output;
}

}  // namespace
}  // namespace sornak
