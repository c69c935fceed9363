// Dates and times in the computer's current time zone (TZ and the zone database, through the C
// library), and the timestamps of history.jsonl.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Picks up a change of the time zone (TZ or the system's zone file) since the last call; each
// operation that works in local time calls it first.
void refresh_time_zone();

struct LocalDateTime {
    std::chrono::year_month_day date;
    int hour = 0, minute = 0, second = 0;
    long utc_offset_seconds = 0;
};

// The local date and time of an instant (whole seconds since the Unix epoch); nothing when the
// date cannot be represented.
std::optional<LocalDateTime> local_date_time(int64_t epoch_seconds);

// "%Y-%m-%dT%H:%M:%S%:z": 2024-03-05T09:05:07+01:00 (an offset of zero is +00:00).
std::string format_history_ts(int64_t epoch_seconds);

// A history timestamp as whole seconds since the Unix epoch (a fraction dropped): RFC 3339 with
// an offset ("T", "t" or a blank between date and time, "Z" or ±HH:MM), or a local date-time
// without offset that maps to exactly one instant (a time inside a daylight-saving gap or
// overlap gives nothing). White space around the text is ignored.
std::optional<int64_t> parse_history_ts(std::string_view text);

// "%Y-%m-%d".
std::string format_day_key(std::chrono::year_month_day date);
std::optional<std::chrono::year_month_day> parse_day_key(std::string_view text);

// The local date of an instant, if representable.
std::optional<std::chrono::year_month_day> local_date(std::chrono::system_clock::time_point t);

}  // namespace quorvel
