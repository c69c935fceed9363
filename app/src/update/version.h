// Release versions: dotted numbers with an optional pre-release part ("1.4.0", "v2.0.0-beta.2").
#pragma once

#include <optional>
#include <string_view>

namespace quorvel {

// Negative, zero or positive as a is older than, the same release as, or newer than b; nothing
// when either is not a version. A pre-release comes before its release; build metadata after "+"
// does not count.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// True only when `offered` is a version strictly newer than `current`.
bool is_newer_version(std::string_view offered, std::string_view current);

}  // namespace quorvel
