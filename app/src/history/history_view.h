// The history page's payload: the newest rows, newest first, filtered by the search text, with
// today's word total and the typing time it saved.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

struct HistoryViewRow {
    std::string raw_text;  // what Copy and Paste again act on
    std::string quote;     // the text between straight double quotes
    std::string meta;      // "9:05 AM  ·  12 words  ·  1.4s"
};

struct HistoryView {
    std::vector<HistoryViewRow> rows;
    std::string words_line;  // "1,234 words dictated today"
    std::string saved_line;  // "31m estimated typing time saved"
};

// Reads the search text from the shell (failing with kPoisonedLock when its lock is broken) and
// history.jsonl afresh; "today" is the shell clock's local date.
Result<HistoryView> history_view(Shell & shell);

// {"rows": [{"rawText", "quote", "meta"}…], "wordsLine", "savedLine"}.
Json history_view_json(const HistoryView & view);
std::string write_history_view(const HistoryView & view);

// Sends "history-changed" with the view to every window.
Status emit_history_changed(Shell & shell, const HistoryView & view);

}  // namespace quorvel
