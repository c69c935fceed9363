// Fixes the local time zone for a test (a POSIX TZ rule, so no zone database is needed).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/files.h"

namespace quorvel::test {

// Central Europe: +01:00, +02:00 from the last Sunday of March 02:00 to the last Sunday of
// October 03:00.
inline constexpr const char * kBerlinRule = "CET-1CEST,M3.5.0,M10.5.0/3";
// Eastern North America: -05:00, -04:00 from the second Sunday of March to the first of November.
inline constexpr const char * kNewYorkRule = "EST5EDT,M3.2.0,M11.1.0";

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const std::string & rule);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone & operator=(const ScopedTimeZone &) = delete;

  private:
    std::optional<ScopedEnv> tz_;  // optional, so it is restored before tzset() reads TZ again
};

inline std::chrono::system_clock::time_point at_epoch(int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace quorvel::test
