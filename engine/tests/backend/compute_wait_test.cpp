// How the OpenMP runtime's threads wait, read from its two variables as it reads them.
#include <gtest/gtest.h>

#include "backend/compute_wait.h"

namespace sornak::test {
namespace {

TEST(ComputeWaitTest, WaitsShort) {
    struct Case {
        const char * spin_count;
        const char * wait_policy;
        bool expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},  // libgomp's default spin
        {"1000", nullptr, true},        {"0", nullptr, true},
        {"10000", nullptr, true},       {"10001", nullptr, false},
        {"10k", nullptr, true},         {"1M", nullptr, false},
        {" 2000 ", nullptr, true},      {"infinite", nullptr, false},
        {"INFINITY", "passive", false},  // the count decides over the policy
        {"300000", "passive", false},   {"99999999999999999999", nullptr, false},
        {"-5", "passive", true},  // not a count: the policy decides
        {"12x", nullptr, false},        {nullptr, "passive", true},
        {nullptr, "PASSIVE ", true},    {nullptr, "passively", false},
        {nullptr, "active", false},     {"", "passive", true},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(compute_waits_short(c.spin_count, c.wait_policy), c.expected)
            << (c.spin_count ? c.spin_count : "(unset)") << " / " << (c.wait_policy ? c.wait_policy : "(unset)");
    }
}

}  // namespace
}  // namespace sornak::test
