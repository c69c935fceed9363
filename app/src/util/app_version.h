// The program's identity: its version, set by the version of its CMake project (what the pages,
// the update check, the download's user agent and the automation session report), and its app id.
#pragma once

#include <string_view>

namespace quorvel {

extern const std::string_view kApplicationVersion;

// The same version as its three numbers, for what takes a version that way.
struct VersionNumbers {
    unsigned major = 0, minor = 0, micro = 0;
};
extern const VersionNumbers kApplicationVersionNumbers;

// The reverse-domain name the desktop knows the program by (its portals, its desktop entry). The
// desktop keeps what the user allowed under this name, so it never changes.
inline constexpr std::string_view kApplicationId = "com.orlenfold.quorvel";

}  // namespace quorvel
