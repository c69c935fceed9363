/*
 * Orders version texts and decides from that order whether an update is newer than the installed
 * version. A text that is no version compares as no value and is never offered.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(VersionTest, Ordering) {
    // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and beta.2 below beta.10. A pre-release
    // is below its release, and build data after "+" is ignored.
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"0.3.1", "0.3.1", 0},
        {"0.3.2", "0.3.1", 1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"v1.2.0", "1.2.0", 0},
        {"1.2", "1.2.0", 0},
        {"1.2.0+build.7", "1.2.0", 0},
        {"1.2.0-beta.1", "1.2.0", -1},
        {"1.2.0-beta.2", "1.2.0-beta.10", -1},
        {"1.2.0-alpha", "1.2.0-beta", -1},
        {"1.2.0-1", "1.2.0-alpha", -1},
        {"1.2.0-beta", "1.2.0-beta.1", -1},
        {"1.2.1-rc.1", "1.2.0", 1},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign, and equal versions stay at 0.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(VersionTest, NotVersions) {
    for (const char * bad : {"", "v", "1..2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "one", "1.2.3.4.5", "-1.2"}) {
        EXPECT_EQ(compare_versions(bad, "1.0.0"), std::nullopt) << bad;
        EXPECT_FALSE(is_newer_version(bad, "0.0.1")) << bad;
    }
}

// Only a strictly newer version is offered: an equal or older one would be a downgrade.
TEST(VersionTest, OnlyNewerIsOffered) {
    EXPECT_TRUE(is_newer_version("0.3.2", "0.3.1"));
    EXPECT_FALSE(is_newer_version("0.3.1", "0.3.1"));
    EXPECT_FALSE(is_newer_version("0.3.0", "0.3.1"));
    EXPECT_FALSE(is_newer_version("0.3.1-rc.1", "0.3.1"));
    // An installed version that can't be read gives no order, so nothing is offered.
    EXPECT_FALSE(is_newer_version("0.4.0", "not a version"));
}

}  // namespace
}  // namespace quorvel
