// Brings older history files and dictations that were never counted into the present history
// and statistics: at the first start (until one import succeeds) and on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_file.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

struct ImportReport {
    uint64_t files = 0;       // older history files read
    uint64_t found = 0;       // rows with non-blank text in them
    uint64_t imported = 0;    // found rows counted as new dictations
    uint64_t duplicates = 0;  // found rows counted before
};

Json import_report_json(const ImportReport & report);

// The pieces of a TAMSIK_IMPORT value: cut at ";", trimmed, empty pieces dropped.
std::vector<std::string> split_import_paths(std::string_view text);

// The JSON-object rows of a history file in file order; nothing when it cannot be read.
std::vector<HistoryRow> read_history_file(const std::filesystem::path & path);

// Where earlier versions of this program kept history.jsonl, read after the TAMSIK_IMPORT files.
// Earlier versions kept it in the data folder itself (moved into place with it), so there are none.
std::vector<std::string> older_history_locations();

Result<ImportReport> import_history();

// The body of the thread started once at start-up: imports unless the statistics say it ran.
void first_run_import();

// The stats_import command: {"report": ImportReport, "view": StatsView}; sends "history-changed".
Result<Json> stats_import(Shell & shell);

}  // namespace quorvel
