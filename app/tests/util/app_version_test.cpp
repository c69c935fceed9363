#include "util/app_version.h"

#include <gtest/gtest.h>

#include <format>

namespace quorvel {
namespace {

// The version is the CMake project's, as a text and as the numbers the automation session takes.
TEST(AppVersionTest, TextAndNumbersAreTheProjectsVersion) {
    EXPECT_EQ(kApplicationVersion, QUORVEL_TEST_PROJECT_VERSION);
    const VersionNumbers n = kApplicationVersionNumbers;
    EXPECT_EQ(std::format("{}.{}.{}", n.major, n.minor, n.micro), kApplicationVersion);
}

}  // namespace
}  // namespace quorvel
