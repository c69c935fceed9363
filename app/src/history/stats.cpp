/*
 * Keeps the running totals in stats.json and derives the figures of the statistics page from them.
 * Changes go through load_totals, add_dictation and save_totals, and the caller holds the write
 * lock around all three, as record_dictation and import_history do. The stored keys make counting
 * repeatable, because a dictation whose key is present adds nothing. stats_view only computes from
 * totals and a date, without touching the disk.
 */
#include "history/stats.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>

#include "fs/atomic_file.h"
#include "history/history_file.h"
#include "history/local_time.h"
#include "util/json_error.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

using namespace std::chrono;

constexpr uint64_t kTypingWordsPerMinute = 40;

Result<uint64_t> read_count(const Json & v, const std::string & key) {
    // The parser stores plain whole numbers as unsigned. A value with a fraction part, even 3.0,
    // is refused.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return Error{std::format("\"{}\" must be a non-negative integer, not {}", key, v.dump())};
}

Result<std::set<std::string>> read_string_set(const Json & v, const std::string & key) {
    std::set<std::string> out;
    if (!v.is_array()) return Error{std::format("\"{}\" must be an array of strings", key)};
    for (const auto & item : v) {
        if (!item.is_string()) return Error{std::format("\"{}\" must be an array of strings", key)};
        out.insert(item.get<std::string>());
    }
    return out;
}

// The statistics' own fields, each at most once and of its type; other keys are skipped.
Result<Totals> totals_from_text(const std::string & text) {
    std::set<std::string> seen;
    std::string duplicate;
    // The parser would silently keep one value of a repeated key, so the callback watches the keys
    // as they are read. Depth 1 limits this to the outermost object, and returning true keeps
    // every value.
    const auto note_keys = [&](int depth, Json::parse_event_t event, Json & parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!seen.insert(key).second) duplicate = key;
        }
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(text, note_keys);
    } catch (const nlohmann::json::exception & e) {
        return Error{json_error_text(e)};
    }
    if (!doc.is_object()) return Error{"expected a JSON object"};
    // Any repeated outer key is refused, including one that the loop below would skip.
    if (!duplicate.empty()) return Error{std::format("duplicate key \"{}\"", duplicate)};

    // Fields missing from the file keep their defaults.
    Totals t;
    for (const auto & [key, value] : doc.items()) {
        if (key == "words" || key == "dictations" || key == "timed_dictations") {
            auto n = read_count(value, key);
            if (!n) return Error{n.error()};
            (key == "words" ? t.words : key == "dictations" ? t.dictations : t.timed_dictations) = *n;
        } else if (key == "audio_secs") {
            if (!value.is_number()) return Error{std::format("\"audio_secs\" must be a number, not {}", value.dump())};
            t.audio_secs = value.get<double>();
        } else if (key == "imported") {
            if (!value.is_boolean()) return Error{"\"imported\" must be true or false"};
            t.imported = value.get<bool>();
        } else if (key == "days" || key == "keys") {
            auto set = read_string_set(value, key);
            if (!set) return Error{set.error()};
            (key == "days" ? t.days : t.keys) = std::move(*set);
        }
    }
    return t;
}

double finite_seconds(double secs) {
    // Checked first because clamp would hand NaN back unchanged.
    if (std::isnan(secs)) return 0.0;
    return std::clamp(secs, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

}  // namespace

uint64_t typing_minutes(uint64_t words) {
    // (n + 20) / 40 without overflow.
    return words / kTypingWordsPerMinute +
           (words % kTypingWordsPerMinute + kTypingWordsPerMinute / 2) / kTypingWordsPerMinute;
}

std::filesystem::path stats_path(const std::filesystem::path & history_file) {
    std::filesystem::path p = history_file;
    // Only the last part of the path changes, so the statistics stay in the history's folder.
    p.replace_filename("stats.json");
    return p;
}

Result<Totals> load_totals(const std::filesystem::path & path) {
    auto text = read_text_file(path);
    // A read or parse failure is passed on instead of becoming empty totals, because callers save
    // what they get and would overwrite the counts.
    if (!text) return Error{std::format("could not read {}: {}", display_path(path), text.error())};
    // A successful read without a value starts the statistics from zero.
    if (!text->has_value()) return Totals{};
    auto totals = totals_from_text(**text);
    if (!totals) return Error{std::format("could not read {}: {}", display_path(path), lossy_utf8(totals.error()))};
    return totals;
}

std::string write_totals(const Totals & totals) {
    Json doc = Json::object();
    doc["words"] = totals.words;
    doc["dictations"] = totals.dictations;
    // Written with a fraction (3.0). Never null: the reader refuses it, which would lose every
    // count; a sum that overflowed keeps the largest finite value instead.
    doc["audio_secs"] = finite_seconds(totals.audio_secs);
    doc["timed_dictations"] = totals.timed_dictations;
    doc["days"] = totals.days;
    doc["imported"] = totals.imported;
    doc["keys"] = totals.keys;
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status save_totals(const std::filesystem::path & path, const Totals & totals) {
    return save_file_atomic(path, write_totals(totals));
}

std::string dedup_key(std::string_view ts, std::string_view text) {
    // 64-bit FNV-1a, taken byte by byte. The results are stored in stats.json, so changing the
    // hash or its input would make old dictations look new and count them twice.
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto feed = [&](std::string_view bytes) {
        for (const char c : bytes) {
            hash ^= static_cast<uint8_t>(c);
            hash *= 0x100000001b3ULL;
        }
    };
    // The timestamp is trimmed but the text is not, so texts that differ only in outer blanks have
    // different input.
    feed(trim_white_space(ts));
    // The separator keeps the pair "ab", "c" from feeding the same bytes as "a", "bc".
    feed(std::string_view("\x1f", 1));
    feed(text);
    return std::format("{:016x}", hash);
}

bool add_dictation(Totals & totals, std::string_view ts, std::string_view text, bool timed, double seconds) {
    if (trim_white_space(text).empty()) return false;
    // Inserting the key is also the duplicate test, so it has to happen before any count changes.
    if (!totals.keys.insert(dedup_key(ts, text)).second) return false;
    totals.words += count_words(text);
    totals.dictations += 1;
    // A length that is zero, negative or not finite leaves the dictation counted but untimed.
    if (timed && std::isfinite(seconds) && seconds > 0) {
        totals.audio_secs += seconds;
        totals.timed_dictations += 1;
    }
    // Without a usable timestamp the words still count, but no day is recorded.
    if (const auto secs = parse_history_ts(ts)) {
        if (const auto local = local_date_time(*secs)) totals.days.insert(format_day_key(local->date));
    }
    return true;
}

Result<Totals> update_stats(const std::filesystem::path & history_file, std::string_view ts, std::string_view text,
                            double seconds) {
    refresh_time_zone();
    const std::filesystem::path path = stats_path(history_file);
    auto totals = load_totals(path);
    if (!totals) return totals;
    // For a blank text or a known key nothing is written, and the loaded totals are returned as
    // they are.
    if (add_dictation(*totals, ts, text, true, seconds)) {
        if (auto saved = save_totals(path, *totals); !saved) return Error{saved.error()};
    }
    return totals;
}

std::string format_duration(uint64_t minutes) {
    // 59 gives "59m", 60 gives "1h 0m" and 125 gives "2h 5m".
    if (minutes < 60) return std::format("{}m", minutes);
    return std::format("{}h {}m", minutes / 60, minutes % 60);
}

bool streak_has_day(const std::set<std::string> & days, year_month_day date) {
    return days.contains(format_day_key(date));
}

StatsView stats_view(const Totals & totals, year_month_day today) {
    StatsView v;
    v.words = totals.words;
    v.words_label = group_thousands(totals.words);
    v.dictations = totals.dictations;
    v.dictations_label = group_thousands(totals.dictations);

    const double spoken = std::round(totals.audio_secs / 60.0);  // halves away from zero
    uint64_t spoken_minutes = 0;
    // The bound is 2 to the power of 64. Converting a double that large to uint64_t is undefined,
    // so it is capped first; zero and negative values leave the minutes at 0.
    if (spoken >= 18446744073709551616.0)
        spoken_minutes = std::numeric_limits<uint64_t>::max();
    else if (spoken > 0)
        spoken_minutes = static_cast<uint64_t>(spoken);
    v.spoken_label = format_duration(spoken_minutes);
    // The comparison also keeps the unsigned subtraction from wrapping.
    if (totals.timed_dictations < totals.dictations) {
        const uint64_t untimed = totals.dictations - totals.timed_dictations;
        const std::string phrase =
            untimed == 1 ? "1 imported dictation" : group_thousands(untimed) + " imported dictations";
        v.spoken_note = phrase + " didn't record speaking time.";
    }
    v.saved_label = format_duration(typing_minutes(totals.words));
    v.saved_note = std::format("Compared with typing the same words at {} words a minute.", kTypingWordsPerMinute);

    std::optional<sys_days> previous;
    uint64_t run = 0;
    // The set is sorted as text, which for zero-padded dates is also the order of time, so
    // consecutive days are neighbours.
    for (const std::string & entry : totals.days) {
        const auto date = parse_day_key(entry);
        if (!date) continue;
        const sys_days day{*date};
        // Days 1, 2 and 4 of a month give runs of 1, 2 and 1, so the longest streak is 2.
        run = previous && day == *previous + days{1} ? run + 1 : 1;
        v.longest_streak = std::max(v.longest_streak, run);
        previous = day;
    }
    sys_days cursor{today};
    // A day without a dictation so far does not break the streak: counting then starts from
    // yesterday.
    if (!streak_has_day(totals.days, today)) cursor -= days{1};
    while (streak_has_day(totals.days, year_month_day{cursor})) {
        ++v.current_streak;
        cursor -= days{1};
    }
    v.days_used = totals.days.size();
    v.streak_label = v.current_streak == 1 ? "1 day" : group_thousands(v.current_streak) + " days";
    if (!totals.days.empty()) {
        // The first entry in sort order is the earliest day. If it does not parse, first_day stays
        // unset.
        if (const auto first = parse_day_key(*totals.days.begin())) {
            static constexpr const char * kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            // Months count from 1 and the array from 0, so March reads index 2.
            v.first_day = std::format("{} {}, {:04}", kMonths[static_cast<unsigned>(first->month()) - 1],
                                      static_cast<unsigned>(first->day()), static_cast<int>(first->year()));
        }
    }
    v.imported = totals.imported;
    return v;
}

Json stats_view_json(const StatsView & v) {
    Json out = Json::object();
    out["words"] = v.words;
    out["wordsLabel"] = v.words_label;
    out["dictations"] = v.dictations;
    out["dictationsLabel"] = v.dictations_label;
    out["spokenLabel"] = v.spoken_label;
    out["spokenNote"] = v.spoken_note;
    out["savedLabel"] = v.saved_label;
    out["savedNote"] = v.saved_note;
    out["daysUsed"] = v.days_used;
    out["currentStreak"] = v.current_streak;
    out["longestStreak"] = v.longest_streak;
    out["streakLabel"] = v.streak_label;
    out["firstDay"] = v.first_day;
    out["imported"] = v.imported;
    return out;
}

Result<StatsView> load_stats_view(Shell & shell) {
    refresh_time_zone();
    auto totals = load_totals(stats_path(history_path()));
    if (!totals) return Error{totals.error()};
    const auto today = local_date(shell.now());
    // If the local date cannot be represented, the UTC date stands in for it.
    return stats_view(*totals, today.value_or(year_month_day{floor<days>(shell.now())}));
}

Status emit_stats_changed(Shell & shell, const StatsView & view) {
    return shell.emit_event("stats-changed", stats_view_json(view));
}

}  // namespace quorvel
