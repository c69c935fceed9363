/*
 * Appends dictations to a file of one JSON object per line, keeps its length in bounds and reads
 * rows back from the end. append_history writes the new line first, then rereads the file and
 * replaces it whole when it has grown too long. Readers split the text into views and parse line
 * by line, so a damaged line costs only itself. Timestamps are read back through the same field
 * access that sorting uses.
 */
#include "history/history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <format>
#include <limits>
#include <set>

#include "config/config_file.h"
#include "fs/atomic_file.h"
#include "history/local_time.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/unicode.h"
#include "util/write_all.h"

namespace quorvel {
namespace {

// Empty when "ts" is missing, is not a string or cannot be parsed.
std::optional<int64_t> row_seconds(const HistoryRow & row) { return parse_history_ts(history_entry_fields(row).first); }

}  // namespace

std::filesystem::path history_path_for(const std::filesystem::path & config_file) {
    const std::filesystem::path folder = config_file.parent_path();
    // A bare "config.json" has no folder and a path ending in a slash has no file name; both give
    // a path relative to the current folder.
    if (folder.empty() || !config_file.has_filename()) return "history.jsonl";
    return folder / "history.jsonl";
}

std::filesystem::path history_path() { return history_path_for(config_path()); }

// The functions here do not take it. A caller needs to hold it around append_history, since a line
// added by another writer between the reread and the replacement would be lost.
std::mutex & history_write_lock() {
    static std::mutex lock;
    return lock;
}

// A missing, negative, fractional or non-numeric setting gives the default; zero is a valid limit.
uint64_t history_max_of(const AppConfig & config) {
    const auto it = config.find("history_max");
    if (it == config.end() || !it->is_number_integer()) return kDefaultHistoryMax;
    // Tested before the signed read, because a value above the int64_t maximum would not fit
    // there.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    const int64_t v = it->get<int64_t>();
    return v < 0 ? kDefaultHistoryMax : static_cast<uint64_t>(v);
}

uint64_t count_words(std::string_view text) {
    uint64_t words = 0;
    bool in_word = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const bool space = is_white_space(next_code_point(text, pos));
        // Counts steps from white space into a word, so "a  b " gives 2 however many spaces there
        // are.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

std::string group_thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: "12345" gets one at i = 2, giving
        // "12,345". The test for i > 0 keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::pair<std::string, std::string> history_entry_fields(const HistoryRow & row) {
    const auto text_of = [&](const char * key) {
        const auto it = row.find(key);
        return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return {text_of("ts"), text_of("text")};
}

// Older rows come first. Rows without a readable time come before all dated ones and count as
// equal to each other, which keeps this a strict weak ordering, as std::sort requires.
bool compare_history_entries(const HistoryRow & a, const HistoryRow & b) {
    const auto kb = row_seconds(b);
    if (!kb) return false;
    const auto ka = row_seconds(a);
    return !ka || *ka < *kb;
}

// The lines are views into file_text, which must outlive them. "a\r\nb" gives "a", terminated, and
// "b", not terminated; a final line feed adds no empty line.
std::vector<HistoryLine> split_history_lines(std::string_view file_text) {
    std::vector<HistoryLine> lines;
    size_t start = 0;
    while (start < file_text.size()) {
        const size_t lf = file_text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back({file_text.substr(start), false});
            break;
        }
        size_t end = lf;
        if (end > start && file_text[end - 1] == '\r') --end;
        lines.push_back({file_text.substr(start, end - start), true});
        start = lf + 1;
    }
    return lines;
}

// Blank lines and valid JSON that is not an object give no row but are not damaged. The flag is
// set on every call, so callers need not initialise it.
std::optional<HistoryRow> parse_history_line(std::string_view line, bool & damaged) {
    damaged = false;
    const std::string_view t = trim_white_space(line);
    if (t.empty()) return std::nullopt;
    if (!is_valid_utf8(t)) {
        damaged = true;
        return std::nullopt;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    HistoryRow row = HistoryRow::parse(t, nullptr, false);
    if (row.is_discarded()) {
        damaged = true;
        return std::nullopt;
    }
    if (!row.is_object()) return std::nullopt;
    return row;
}

std::vector<HistoryRow> recent_history_rows(std::string_view file_text, size_t * damaged_lines) {
    const auto lines = split_history_lines(file_text);
    std::vector<HistoryRow> rows;
    // Walks from the newest line back and stops when enough rows are found, so damage in older
    // lines is neither seen nor counted.
    for (auto it = lines.rbegin(); it != lines.rend() && rows.size() < kRecentHistoryRows; ++it) {
        bool damaged;
        if (auto row = parse_history_line(it->text, damaged)) {
            rows.push_back(std::move(*row));
        } else if (damaged && it->terminated && damaged_lines) {
            // Adds to the caller's count. A last line without its line feed is left out, as it may
            // still be in the middle of being written.
            ++*damaged_lines;
        }
    }
    return rows;
}

void report_damaged_history_lines(const std::filesystem::path & path) {
    static std::mutex lock;
    static std::set<std::filesystem::path> reported;
    std::lock_guard guard(lock);
    // insert reports false for a path already in the set, so each path is logged once per process.
    if (!reported.insert(path).second) return;
    log_line(std::format("[stats] {}: skipping lines that are not valid UTF-8 or not JSON", display_path(path)));
}

Result<std::string> append_history(const AppConfig & config, std::string_view text, uint64_t ms,
                                   std::chrono::system_clock::time_point now) {
    // Comes before the timestamp is formatted, so that a changed time zone takes effect.
    refresh_time_zone();
    const uint64_t history_max = history_max_of(config);
    const std::string ts = format_history_ts(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    HistoryRow entry = HistoryRow::object();
    entry["ts"] = ts;
    entry["mode"] = "dictate";
    entry["text"] = std::string(text);
    entry["ms"] = ms;

    const std::filesystem::path path = history_path();
    std::error_code ec;
    // The error is not examined: if the folder is still missing, the open below fails and reports
    // it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error{"history open: " + system_error_text(errno)};
    // The line and its line feed in one write, so that no later line is ever glued to it.
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const bool written = write_all(fd, line);
    // Saved at once, because close may overwrite errno.
    const int write_err = errno;
    ::close(fd);
    if (!written) return Error{"history write: " + system_error_text(write_err)};

    // Damaged lines are kept and counted like any other, so one bad line never stops the history.
    auto contents = read_file_bytes(path);
    // From here on, an error does not mean a lost entry: the new line is already in the file.
    if (!contents) return Error{"history read: " + contents.error()};
    const std::string file_text = contents->value_or(std::string());
    // Views into file_text, which must stay unchanged until the trimmed copy is built.
    std::vector<std::string_view> kept;
    for (const auto & l : split_history_lines(file_text)) {
        if (!trim_white_space(l.text).empty()) kept.push_back(l.text);
    }
    // The margin of 50 avoids a rewrite on every append: with a limit of 100, 150 lines stay, and
    // the 151st cuts the file to the newest 100. The first test keeps history_max + 50 from
    // wrapping round.
    const bool too_long = history_max <= std::numeric_limits<uint64_t>::max() - 50 && kept.size() > history_max + 50;
    if (too_long) {
        // Replaced whole, so that a failure leaves the file as it was.
        std::string trimmed;
        // With 151 lines and a limit of 100, copying starts at index 51.
        for (size_t i = kept.size() - history_max; i < kept.size(); ++i) {
            trimmed.append(kept[i]);
            trimmed.push_back('\n');
        }
        // The loop copied nothing; a lone line feed reads back as a blank line, so as no rows.
        if (history_max == 0) trimmed = "\n";
        if (auto saved = save_file_atomic(path, trimmed); !saved) return Error{"history trim: " + saved.error()};
    }
    return ts;
}

}  // namespace quorvel
