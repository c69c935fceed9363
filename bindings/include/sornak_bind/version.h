// The once-per-process check that the loaded engine is the version these bindings were written for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sornak_bind {

// The engine version these bindings were written for.
inline constexpr std::string_view kExpectedVersion = "0.4.1";

// Runs the check on the first call (concurrent first callers wait for it); its outcome, the
// mismatch message or nothing, never changes afterwards.
std::optional<std::string> check_version();

namespace detail {

// The mismatch message when the base versions differ, else nothing.
std::optional<std::string> version_mismatch(std::string_view loaded, std::string_view expected);

// Test seam: the version report the check reads instead of the engine's; the check runs again
// at the next call.
void set_version_source(const char * (*source)());

}  // namespace detail
}  // namespace sornak_bind
