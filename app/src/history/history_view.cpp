/*
 * Builds the history page from the newest rows of history.jsonl and turns it into JSON for the
 * windows. history_view reads the search text and the file on each call and keeps nothing between
 * calls. Each row is first measured for today's total, then tested against the filter, then
 * formatted. The JSON functions work only on the finished view.
 */
#include "history/history_view.h"

#include <chrono>
#include <format>

#include "history/history_file.h"
#include "history/local_time.h"
#include "history/stats.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

constexpr std::string_view kMetaSeparator = "  \xc2\xb7  ";  // two blanks, a middle dot, two blanks

std::string row_text(const HistoryRow & row) {
    const auto it = row.find("text");
    // A missing or null text shows as empty, while any other non-string value is shown as its
    // JSON, so the number 42 becomes "42".
    if (it == row.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double row_seconds_taken(const HistoryRow & row) {
    const auto it = row.find("ms");
    // A missing or non-numeric "ms" counts as 0, and a negative one is raised to 0 below; 1400
    // gives 1.4.
    const double ms = it != row.end() && it->is_number() ? it->get<double>() : 0.0;
    const double secs = ms / 1000.0;
    return secs > 0 ? secs : 0.0;  // also turns -0 into 0
}

std::string clock_text(const LocalDateTime & t) {
    // Hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return std::format("{}:{:02} {}", hour12, t.minute, t.hour < 12 ? "AM" : "PM");
}

}  // namespace

Result<HistoryView> history_view(Shell & shell) {
    auto query = shell.history_query();
    if (!query) return Error{query.error()};
    refresh_time_zone();
    // The row texts are lowercased the same way below, which makes the search ignore case.
    const std::string filter = to_lower(trim_white_space(*query));
    const auto today = local_date(shell.now());

    std::vector<HistoryRow> rows;
    const std::filesystem::path path = history_path();
    // A file that cannot be read gives an empty page, not an error.
    if (auto text = read_file_bytes(path); text && text->has_value()) {
        size_t damaged = 0;
        rows = recent_history_rows(**text, &damaged);
        if (damaged > 0) report_damaged_history_lines(path);
    }

    HistoryView view;
    uint64_t today_words = 0;
    for (const HistoryRow & row : rows) {
        const std::string text = row_text(row);
        std::optional<LocalDateTime> when;
        // Rows whose time is missing or unusable still appear, but without a clock time and
        // without adding to today's words.
        if (const auto ts = row.find("ts"); ts != row.end() && ts->is_string()) {
            if (const auto secs = parse_history_ts(ts->get_ref<const std::string &>())) when = local_date_time(*secs);
        }
        const uint64_t words = count_words(text);
        // Runs before the filter, so typing a search does not change the day's total.
        if (when && today && when->date == *today) today_words += words;
        if (!filter.empty() && to_lower(text).find(filter) == std::string::npos) continue;

        std::string meta;
        if (when) meta = clock_text(*when) + std::string(kMetaSeparator);
        meta += words == 1 ? std::string("1 word") : std::format("{} words", words);
        meta += kMetaSeparator;
        meta += std::format("{:.1f}s", row_seconds_taken(row));
        view.rows.push_back({text, "\"" + text + "\"", std::move(meta)});
    }
    view.words_line =
        std::format("{} {} dictated today", group_thousands(today_words), today_words == 1 ? "word" : "words");
    view.saved_line = std::format("{}m estimated typing time saved", typing_minutes(today_words));
    return view;
}

Json history_view_json(const HistoryView & view) {
    Json rows = Json::array();
    for (const auto & r : view.rows) {
        Json row = Json::object();
        row["rawText"] = r.raw_text;
        row["quote"] = r.quote;
        row["meta"] = r.meta;
        rows.push_back(std::move(row));
    }
    Json out = Json::object();
    out["rows"] = std::move(rows);
    out["wordsLine"] = view.words_line;
    out["savedLine"] = view.saved_line;
    return out;
}

std::string write_history_view(const HistoryView & view) {
    // Invalid UTF-8 in a row is replaced here, since the default handler would throw.
    return history_view_json(view).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status emit_history_changed(Shell & shell, const HistoryView & view) {
    return shell.emit_event("history-changed", history_view_json(view));
}

}  // namespace quorvel
