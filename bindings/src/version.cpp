/*
 * Compares the loaded engine's version with the expected one and remembers the answer.
 * check_version() reads the version through `source` under the mutex and answers later calls from
 * the stored outcome. set_version_source() swaps the source and clears the stored state, so the
 * next call compares again.
 */
#include "sornak_bind/version.h"

#include <format>
#include <mutex>

#include "sornak.h"
#include "sornak_bind/strings.h"

namespace sornak_bind {
namespace {

struct VersionCheck {
    std::mutex mutex;
    const char * (*source)() = &sornak_version;
    // Kept apart from `outcome`, where empty means that the versions match.
    bool done = false;
    std::optional<std::string> outcome;
};

VersionCheck & version_check() {
    static VersionCheck check;
    return check;
}

}  // namespace

namespace detail {

std::optional<std::string> version_mismatch(std::string_view loaded, std::string_view expected) {
    const std::string expected_base = version_base(expected);
    if (version_base(loaded) == expected_base) return std::nullopt;
    return std::format(
        "loaded Sornak library is {}, but these bindings were generated for {} (base versions must match pre-1.0)",
        loaded, expected_base);
}

void set_version_source(const char * (*source)()) {
    VersionCheck & check = version_check();
    std::lock_guard lock(check.mutex);
    check.source = source;
    check.done = false;
    check.outcome.reset();
}

}  // namespace detail

std::optional<std::string> check_version() {
    VersionCheck & check = version_check();
    // Concurrent first callers wait here for the one that reads the version.
    std::lock_guard lock(check.mutex);
    if (!check.done) {
        // A null version becomes "" and so counts as a mismatch. `done` is set only afterwards, so
        // if this throws, the next call tries again.
        check.outcome = detail::version_mismatch(string_from_c(check.source()), kExpectedVersion);
        check.done = true;
    }
    return check.outcome;
}

}  // namespace sornak_bind
