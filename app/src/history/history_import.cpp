/*
 * Merges the rows of other history files into the current history and counts whatever the
 * statistics have not counted yet. import_history gathers the candidate paths first, then reads
 * and writes history.jsonl and stats.json while holding history_write_lock. Two sets of keys steer
 * it: those stored in the totals decide what is a new dictation, those of the rows now in the
 * history decide what is added to that file. first_run_import and stats_import both lead there,
 * and the latter also sends the new history to the windows and returns the statistics.
 */
#include "history/history_import.h"

#include <algorithm>
#include <cstdlib>
#include <format>
#include <numeric>
#include <optional>
#include <set>

#include "config/config_file.h"
#include "fs/atomic_file.h"
#include "history/history_view.h"
#include "history/local_time.h"
#include "history/stats.h"
#include "util/log.h"
#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace {

// The identity by which two paths name the same file.
std::optional<std::string> canonical_text(const std::filesystem::path & path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    // Resolving needs an existing path, so a history file that is not there yet has no identity
    // and no candidate is mistaken for it.
    if (ec) return std::nullopt;
    return canonical.string();
}

std::vector<std::string> import_candidates() {
    std::vector<std::string> candidates;
    // A value that is not valid UTF-8 is ignored as a whole, not piece by piece.
    if (const char * env = std::getenv("TAMSIK_IMPORT"); env && is_valid_utf8(env))
        candidates = split_import_paths(env);
    for (auto & older : older_history_locations()) candidates.push_back(std::move(older));
    return candidates;
}

// The rows sorted by time (stable: rows without a usable "ts" first), the last `keep` of them,
// each as one compact line.
std::string sorted_history_text(const std::vector<HistoryRow> & rows, uint64_t keep) {
    std::vector<std::optional<int64_t>> seconds(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) seconds[i] = parse_history_ts(history_entry_fields(rows[i]).first);
    // Sorting indices leaves the rows in place and keeps each one paired with its parsed time.
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The same order as compare_history_entries, with each row's time parsed once.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return seconds[b] && (!seconds[a] || *seconds[a] < *seconds[b]); });
    // With 5 rows and a keep of 3 the output starts at index 2; a keep of 0 starts at the end and
    // gives an empty text. The subtraction runs only when there are more rows than keep, so it
    // cannot wrap.
    const size_t first = order.size() > keep ? order.size() - static_cast<size_t>(keep) : 0;
    std::string text;
    for (size_t i = first; i < order.size(); ++i) {
        // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
        text += rows[order[i]].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
    }
    return text;
}

}  // namespace

Json import_report_json(const ImportReport & r) {
    Json out = Json::object();
    out["files"] = r.files;
    out["found"] = r.found;
    out["imported"] = r.imported;
    out["duplicates"] = r.duplicates;
    return out;
}

std::vector<std::string> split_import_paths(std::string_view text) { return split_trimmed(text, ";"); }

std::vector<HistoryRow> read_history_file(const std::filesystem::path & path) {
    std::vector<HistoryRow> rows;
    auto bytes = read_file_bytes(path);
    if (!bytes || !bytes->has_value()) return rows;
    bool any_damaged = false;
    for (const auto & line : split_history_lines(**bytes)) {
        bool damaged;
        if (auto row = parse_history_line(line.text, damaged))
            rows.push_back(std::move(*row));
        else
            any_damaged = any_damaged || (damaged && line.terminated);
    }
    if (any_damaged) report_damaged_history_lines(path);
    return rows;
}

std::vector<std::string> older_history_locations() { return {}; }

Result<ImportReport> import_history() {
    // Must come before any row is counted, because the day of a dictation is worked out in local
    // time.
    refresh_time_zone();
    const std::filesystem::path history = history_path();
    const uint64_t history_max = history_max_of(config_snapshot());

    ImportReport report;
    const std::optional<std::string> history_identity = canonical_text(history);
    std::vector<std::string> kept;
    std::set<std::string> identities;
    for (const std::string & candidate : import_candidates()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        // When the path cannot be resolved, its own spelling serves as the identity.
        const std::string identity = canonical_text(candidate).value_or(candidate);
        // Skips the history itself and any file already listed under another spelling or through a
        // link.
        if (identity == history_identity || !identities.insert(identity).second) continue;
        kept.push_back(candidate);
    }
    report.files = kept.size();

    const std::filesystem::path stats = stats_path(history);
    {
        // Held from loading the totals to saving them, so a dictation recorded meanwhile cannot be
        // overwritten by older data.
        std::lock_guard guard(history_write_lock());
        auto totals = load_totals(stats);
        // Leaves before anything is written, so unreadable statistics are not replaced by fresh
        // ones.
        if (!totals) return Error{totals.error()};
        const std::vector<HistoryRow> rows = read_history_file(history);
        std::set<std::string> known;
        for (const HistoryRow & row : rows) {
            const auto [ts, text] = history_entry_fields(row);
            // Dictations that reached the history without being counted are counted now.
            add_dictation(*totals, ts, text, false, 0);
            known.insert(dedup_key(ts, text));
        }

        std::vector<HistoryRow> merged = rows;
        for (const std::string & candidate : kept) {
            for (HistoryRow & row : read_history_file(candidate)) {
                const auto [ts, text] = history_entry_fields(row);
                // Blank rows are left out of found, which therefore equals imported plus
                // duplicates.
                if (trim_white_space(text).empty()) continue;
                ++report.found;
                if (add_dictation(*totals, ts, text, false, 0))
                    ++report.imported;
                else
                    ++report.duplicates;
                // A row counted before but cut from the history by history_max rejoins it.
                if (known.insert(dedup_key(ts, text)).second) merged.push_back(std::move(row));
            }
        }

        // Without new rows the history file is not rewritten, so neither its order nor its length
        // changes.
        if (merged.size() > rows.size()) {
            if (auto saved = save_file_atomic(history, sorted_history_text(merged, history_max)); !saved)
                return Error{saved.error()};
        }
        totals->imported = true;
        // Saved after the history: if this fails, the merged rows are already in the file, and the
        // next import counts them in its pass over the existing rows.
        if (auto saved = save_totals(stats, *totals); !saved) return Error{saved.error()};
    }
    log_line(std::format("[stats] import: {} files, {} rows found, {} imported, {} duplicates", report.files,
                         report.found, report.imported, report.duplicates));
    return report;
}

void first_run_import() {
    const auto totals = load_totals(stats_path(history_path()));
    if (!totals) {
        log_line("[stats] " + totals.error());
        return;
    }
    // The flag reaches the disk only with a completed import, so a failed one is tried again at
    // the next start. This check takes no lock; import_history loads the totals again under it.
    if (totals->imported) return;
    if (const auto report = import_history(); !report) log_line("[stats] first-run import: " + report.error());
}

Result<Json> stats_import(Shell & shell) {
    auto report = import_history();
    if (!report) return Error{report.error()};
    // A view that cannot be built or sent does not fail the import, which is already saved.
    if (const auto view = history_view(shell)) (void)emit_history_changed(shell, *view);
    auto stats = load_stats_view(shell);
    if (!stats) return Error{stats.error()};
    Json reply = Json::object();
    reply["report"] = import_report_json(*report);
    reply["view"] = stats_view_json(*stats);
    return reply;
}

}  // namespace quorvel
