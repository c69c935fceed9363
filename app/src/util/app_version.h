// The program's version, set by the version of its CMake project: what the pages, the update
// check, the download's user agent and the automation session report.
#pragma once

#include <string_view>

namespace quorvel {

extern const std::string_view kApplicationVersion;

// The same version as its three numbers, for what takes a version that way.
struct VersionNumbers {
    unsigned major = 0, minor = 0, micro = 0;
};
extern const VersionNumbers kApplicationVersionNumbers;

}  // namespace quorvel
