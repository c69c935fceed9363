// Lifetime usage statistics in stats.json beside history.jsonl, with a de-duplication key for
// every counted dictation so that nothing is counted twice, and the Stats page's view of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

struct Totals {
    uint64_t words = 0;
    uint64_t dictations = 0;
    double audio_secs = 0;          // captured audio of the timed dictations
    uint64_t timed_dictations = 0;  // dictated here, as opposed to imported
    std::set<std::string> days;     // local dates "%Y-%m-%d" with a counted dictation
    bool imported = false;          // the history import ran to its end once
    std::set<std::string> keys;     // dedup_key of every counted dictation
};

struct StatsView {
    uint64_t words = 0;
    std::string words_label;
    uint64_t dictations = 0;
    std::string dictations_label;
    std::string spoken_label;
    std::string spoken_note;
    std::string saved_label;
    std::string saved_note;
    uint64_t days_used = 0;
    uint64_t current_streak = 0;
    uint64_t longest_streak = 0;
    std::string streak_label;
    std::string first_day;
    bool imported = false;
};

// stats.json beside the given history file.
std::filesystem::path stats_path(const std::filesystem::path & history_file);

// A missing file reads as fresh Totals; anything else that fails is "could not read {}: {}".
Result<Totals> load_totals(const std::filesystem::path & path);
Status save_totals(const std::filesystem::path & path, const Totals & totals);
std::string write_totals(const Totals & totals);

// FNV-1a 64 over the trimmed ts, a 0x1F byte and the text as given: 16 lower-case hex digits.
std::string dedup_key(std::string_view ts, std::string_view text);

// Counts one dictation unless its text is blank or it was counted before; speaking time only when
// `timed` and the seconds are finite and positive; a day only when ts parses.
bool add_dictation(Totals & totals, std::string_view ts, std::string_view text, bool timed, double seconds);

// Loads, counts and saves (only when counted) the statistics of one dictation just appended to the
// given history file. The caller holds history_write_lock().
Result<Totals> update_stats(const std::filesystem::path & history_file, std::string_view ts, std::string_view text,
                            double seconds);

// The minutes that typing `words` would take at 40 words a minute, rounded half up.
uint64_t typing_minutes(uint64_t words);

// "59m", "1h 0m", "2h 5m".
std::string format_duration(uint64_t minutes);

bool streak_has_day(const std::set<std::string> & days, std::chrono::year_month_day date);

StatsView stats_view(const Totals & totals, std::chrono::year_month_day today);
Json stats_view_json(const StatsView & view);

// The stats_state command: the statistics in stats.json seen from the shell clock's local today.
Result<StatsView> load_stats_view(Shell & shell);

// Sends "stats-changed" with the view to every window.
Status emit_stats_changed(Shell & shell, const StatsView & view);

}  // namespace quorvel
