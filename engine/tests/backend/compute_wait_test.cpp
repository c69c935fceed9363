// How the OpenMP runtime's threads wait, read from its two variables as it reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/compute_wait.h"
#include "support/backend.h"
#include "support/isolated.h"

namespace sornak::test {
namespace {

TEST(ComputeWaitTest, WaitsShort) {
    struct Case {
        const char * spin_count;
        const char * wait_policy;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},         // libgomp's default spin
        {kShortSpinCount, nullptr, true},  // what the engine's programs start with
        {"0", nullptr, true},
        {"10000", nullptr, true},
        {"10001", nullptr, false},
        {"10k", nullptr, true},
        {"1M", nullptr, false},
        {" 2000 ", nullptr, true},
        {"infinite", nullptr, false},
        {"INFINITY", "passive", false},  // the count decides over the policy
        {"300000", "passive", false},
        {"99999999999999999999", nullptr, false},
        {"-5", "passive", true},  // not a count: the policy decides
        {"12x", nullptr, false},
        {nullptr, "passive", true},
        {nullptr, "PASSIVE ", true},
        {nullptr, "passively", false},
        {nullptr, "active", false},
        {"", "passive", true},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(compute_waits_short(c.spin_count, c.wait_policy), c.expected)
            << (c.spin_count ? c.spin_count : "(unset)") << " / " << (c.wait_policy ? c.wait_policy : "(unset)");
    }
}

// Exit codes: 0 restarted with the short spin and computed on several threads;
// 10 kept the wait the environment chose; others name what went wrong.
TEST(ComputeWaitTest, DISABLED_RestartProbe) {
    if (!std::getenv("PROBE_STARTED")) {
        setenv("PROBE_STARTED", "1", 1);
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) args.emplace_back(all.c_str() + at);
        std::vector<char *> argv;
        for (std::string & a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        restart_with_short_spin(argv.data());
        std::_Exit(std::getenv("GOMP_SPINCOUNT") || std::getenv("OMP_WAIT_POLICY") ? 10 : 3);
    }
    const char * spin = std::getenv("GOMP_SPINCOUNT");
    if (!spin || std::strcmp(spin, kShortSpinCount) != 0) std::_Exit(4);
    GraphRun run;
    ggml_tensor * x = run.input(GGML_TYPE_F32, {4096}, std::vector<float>(4096, 1.0f));
    if (!run.compute({ggml_sqr(run.ctx(), x)}, 4)) std::_Exit(5);
    std::_Exit(0);
}

TEST(ComputeWaitTest, AProgramRestartsWithAShortSpinUnlessItsEnvironmentChose) {
    const std::string probe = "ComputeWaitTest.DISABLED_RestartProbe";
    const IsolatedResult fresh = run_test_afresh(
        {{"GOMP_SPINCOUNT", std::nullopt}, {"OMP_WAIT_POLICY", std::nullopt}, {"PROBE_STARTED", std::nullopt}}, probe);
    EXPECT_EQ(fresh.exit_code, 0) << fresh.output;
    const IsolatedResult chosen = run_test_afresh(
        {{"GOMP_SPINCOUNT", "300000"}, {"OMP_WAIT_POLICY", std::nullopt}, {"PROBE_STARTED", std::nullopt}}, probe);
    EXPECT_EQ(chosen.exit_code, 10) << chosen.output;
    const IsolatedResult policy = run_test_afresh(
        {{"GOMP_SPINCOUNT", std::nullopt}, {"OMP_WAIT_POLICY", "active"}, {"PROBE_STARTED", std::nullopt}}, probe);
    EXPECT_EQ(policy.exit_code, 10) << policy.output;
}

}  // namespace
}  // namespace sornak::test
