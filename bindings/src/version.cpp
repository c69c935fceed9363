#include "sornak_bind/version.h"

#include <atomic>
#include <format>
#include <mutex>

#include "sornak.h"
#include "sornak_bind/strings.h"

namespace sornak_bind {
namespace {

std::atomic<const char * (*)()> g_version_source{&sornak_version};

}  // namespace

namespace detail {

std::optional<std::string> version_mismatch(std::string_view loaded, std::string_view expected) {
    const std::string expected_base = version_base(expected);
    if (version_base(loaded) == expected_base) return std::nullopt;
    return std::format(
        "loaded Sornak library is {}, but these bindings were generated for {} (base versions must match pre-1.0)",
        loaded, expected_base);
}

void set_version_source(const char * (*source)()) { g_version_source.store(source); }

}  // namespace detail

const std::optional<std::string> & check_version() {
    static std::once_flag once;
    static std::optional<std::string> outcome;
    std::call_once(once, [] {
        const char * loaded = g_version_source.load()();
        outcome = detail::version_mismatch(string_from_c(loaded), kExpectedVersion);
    });
    return outcome;
}

}  // namespace sornak_bind
