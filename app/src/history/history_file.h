// history.jsonl: one compact JSON object a dictation ({"ts", "mode", "text", "ms"}), in the
// folder of config.json. Readers take every line that holds one JSON object and skip the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/defaults.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// One row of a history file: the JSON object as read, keys in their order.
using HistoryRow = Json;

inline constexpr size_t kRecentHistoryRows = 200;
inline constexpr uint64_t kDefaultHistoryMax = 200;

// history.jsonl beside config.json (config_path); the bare "history.jsonl" when that path names
// no folder.
std::filesystem::path history_path();
std::filesystem::path history_path_for(const std::filesystem::path & config_file);

// Serialises every writer of history.jsonl and stats.json; readers take no lock.
std::mutex & history_write_lock();

// "history_max" when it is a non-negative integer, else 200.
uint64_t history_max_of(const AppConfig & config);

// Maximal runs of characters that are not Unicode White_Space.
uint64_t count_words(std::string_view text);

// 1234567 → "1,234,567".
std::string group_thousands(uint64_t n);

// The row's "ts" and "text"; a missing value or one that is not a string reads as empty.
std::pair<std::string, std::string> history_entry_fields(const HistoryRow & row);

// Whether row a sorts before row b by time in whole seconds; rows without a usable "ts" first.
bool compare_history_entries(const HistoryRow & a, const HistoryRow & b);

// A line of a history file, and whether a line feed ended it (a carriage return before the line
// feed belongs to the separator; a last piece after the final line feed is a line when not empty).
struct HistoryLine {
    std::string_view text;
    bool terminated = false;
};
std::vector<HistoryLine> split_history_lines(std::string_view file_text);

// The JSON object a line holds. Blank lines and JSON that is not an object give nothing; so does a
// damaged line (not valid UTF-8, or not JSON), which also sets `damaged`.
std::optional<HistoryRow> parse_history_line(std::string_view line, bool & damaged);

// The newest rows (at most 200), last line of the file first. `damaged_lines`, when given,
// counts the damaged lines met that a line feed ended.
std::vector<HistoryRow> recent_history_rows(std::string_view file_text, size_t * damaged_lines = nullptr);

// Logs once per process and file that damaged lines of it are being skipped.
void report_damaged_history_lines(const std::filesystem::path & path);

// Appends one dictation and keeps the file short (trimmed to the newest history_max lines once
// it holds more than history_max + 50). The caller holds history_write_lock(). Answers the "ts"
// written, or "history open: {}", "history write: {}", "history read: {}", "history trim: {}".
Result<std::string> append_history(const AppConfig & config, std::string_view text, uint64_t ms,
                                   std::chrono::system_clock::time_point now);

}  // namespace quorvel
