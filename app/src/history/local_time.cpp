/*
 * Converts between instants, local dates and the timestamp texts of the history. local_date_time
 * is the one place that asks the C library for local time, and the formatting and resolving
 * functions build on it. The parsers share small readers that move a position through the text,
 * and each caller then checks that the whole text was used. The C library's zone state is shared
 * by the process, so refresh_time_zone has to run before work that should see a changed zone.
 */
#include "history/local_time.h"

#include <ctime>
#include <format>
#include <set>

#include "util/unicode.h"

namespace quorvel {
namespace {

using namespace std::chrono;

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view t, size_t & pos, size_t n, int & value) {
    // On failure the position stays where it was, though value may already hold part of the
    // number.
    if (pos + n > t.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = t[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool expect(std::string_view t, size_t & pos, char c) {
    if (pos >= t.size() || t[pos] != c) return false;
    ++pos;
    return true;
}

struct Fields {
    year_month_day date;
    int hour, minute, second;
};

// "YYYY-MM-DD{sep}HH:MM:SS[.digits]" from `pos`, with `separators` allowed between date and time.
std::optional<Fields> read_date_time(std::string_view t, size_t & pos, std::string_view separators, int max_second) {
    int y, mo, d, h, mi, s;
    if (!read_digits(t, pos, 4, y) || !expect(t, pos, '-') || !read_digits(t, pos, 2, mo) || !expect(t, pos, '-') ||
        !read_digits(t, pos, 2, d))
        return std::nullopt;
    // The caller chooses the separators: "T", "t" or a blank when an offset follows, only "T" for
    // a local time.
    if (pos >= t.size() || separators.find(t[pos]) == std::string_view::npos) return std::nullopt;
    ++pos;
    if (!read_digits(t, pos, 2, h) || !expect(t, pos, ':') || !read_digits(t, pos, 2, mi) || !expect(t, pos, ':') ||
        !read_digits(t, pos, 2, s))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // date.ok() rejects days that the month lacks, such as 2024-02-30.
    if (!date.ok() || h > 23 || mi > 59 || s > max_second) return std::nullopt;
    if (pos < t.size() && t[pos] == '.') {
        // The fraction is skipped, not rounded, but a dot needs at least one digit after it.
        const size_t start = ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    return Fields{date, h, mi, s};
}

int64_t as_if_utc(const Fields & f) {
    // A leap second counts as the second before it.
    const int second = f.second == 60 ? 59 : f.second;
    // Treats the fields as UTC: 1970-01-02 01:00:00 gives 86400 + 3600 = 90000. Callers subtract
    // an offset to get the real instant.
    return sys_days(f.date).time_since_epoch().count() * 86400 + f.hour * 3600 + f.minute * 60 + second;
}

std::optional<int64_t> parse_rfc3339(std::string_view t) {
    size_t pos = 0;
    const auto f = read_date_time(t, pos, "Tt ", 60);
    if (!f) return std::nullopt;
    long offset;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
        offset = 0;
    } else {
        int sign;
        if (expect(t, pos, '+')) {
            sign = 1;
        } else if (expect(t, pos, '-')) {
            // The minus sign U+2212 takes three bytes in UTF-8, hence the comparison of three
            // bytes and the step of 3.
            sign = -1;
        } else if (t.substr(pos, 3) == "\xe2\x88\x92") {  // U+2212 MINUS SIGN
            pos += 3;
            sign = -1;
        } else {
            return std::nullopt;
        }
        int oh, om;
        if (!read_digits(t, pos, 2, oh) || !expect(t, pos, ':') || !read_digits(t, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600L + om * 60L);
    }
    if (pos != t.size()) return std::nullopt;
    // Local time is UTC plus the offset, so the offset is taken away: 10:00:00+01:00 is 09:00:00
    // UTC.
    return as_if_utc(*f) - offset;
}

bool same_local_fields(int64_t instant, const Fields & f) {
    const auto local = local_date_time(instant);
    return local && local->date == f.date && local->hour == f.hour && local->minute == f.minute &&
           local->second == (f.second == 60 ? 59 : f.second);
}

// The one instant whose local time has these fields, if there is exactly one.
std::optional<int64_t> resolve_local(const Fields & f) {
    const int64_t wall = as_if_utc(f);
    // The offsets in force around that wall time are the only candidates.
    std::set<int64_t> instants;
    // Probing up to 36 hours to both sides finds the offsets before and after a nearby zone
    // change. The set merges probes that lead to the same instant.
    for (const int64_t probe : {-36, -24, -12, -6, 0, 6, 12, 24, 36}) {
        const auto around = local_date_time(wall + probe * 3600);
        if (!around) continue;
        const int64_t candidate = wall - around->utc_offset_seconds;
        // Only candidates that convert back to the same fields count. Where clocks jump from 02:00
        // to 03:00, 02:30 has none.
        if (same_local_fields(candidate, f)) instants.insert(candidate);
    }
    // When clocks go back, a repeated 02:30 has two instants, and neither is picked.
    if (instants.size() != 1) return std::nullopt;
    return *instants.begin();
}

}  // namespace

// localtime_r is not required to reread the zone settings by itself, so tzset does it here.
void refresh_time_zone() { tzset(); }

std::optional<LocalDateTime> local_date_time(int64_t epoch_seconds) {
    const time_t t = static_cast<time_t>(epoch_seconds);
    struct tm tm;
    if (!localtime_r(&t, &tm)) return std::nullopt;
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    // tm_gmtoff is the offset in force at this instant, daylight saving included.
    return LocalDateTime{date, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}

std::string format_history_ts(int64_t epoch_seconds) {
    const auto l = local_date_time(epoch_seconds);
    // An instant without a representable local date gives an empty string.
    if (!l) return {};
    const long off = l->utc_offset_seconds;
    // The sign is written separately, so the division works on the magnitude: -19800 gives 5 and
    // 30, written as -05:30.
    const long mag = off < 0 ? -off : off;
    return std::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", format_day_key(l->date), l->hour, l->minute, l->second,
                       off < 0 ? '-' : '+', mag / 3600, mag % 3600 / 60);
}

std::optional<int64_t> parse_history_ts(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // The form with an offset is tried first because it needs no zone lookup; only text that does
    // not fit it is read as local time.
    if (const auto instant = parse_rfc3339(t)) return instant;
    size_t pos = 0;
    const auto f = read_date_time(t, pos, "T", 59);
    if (!f || pos != t.size()) return std::nullopt;
    return resolve_local(*f);
}

std::string format_day_key(year_month_day date) {
    return std::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<year_month_day> parse_day_key(std::string_view text) {
    size_t pos = 0;
    int y, m, d;
    // Fixed widths and the end check reject "2024-3-05" as well as trailing characters.
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, m) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, d) || pos != text.size())
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<year_month_day> local_date(system_clock::time_point t) {
    // floor rounds towards the past, so a moment just before the epoch belongs to second -1, not
    // 0.
    const auto l = local_date_time(floor<seconds>(t).time_since_epoch().count());
    if (!l) return std::nullopt;
    return l->date;
}

}  // namespace quorvel
