/*
 * Stores one finished dictation, counts it and informs the windows, in that order. A failed append
 * ends the work, while a failed count still lets the history page refresh.
 */
#include "history/record_dictation.h"

#include <mutex>
#include <optional>

#include "history/history_file.h"
#include "history/history_view.h"
#include "history/local_time.h"
#include "history/stats.h"
#include "util/log.h"

namespace quorvel {

void record_dictation(Shell & shell, const AppConfig & config, std::string_view text, uint64_t ms, double audio_secs) {
    std::optional<Result<std::string>> appended;
    std::optional<Result<Totals>> counted;
    {
        // One lock covers the append and the count, so an import cannot run between them.
        std::lock_guard guard(history_write_lock());
        appended.emplace(append_history(config, text, ms, shell.now()));
        // Counted only when the line is in the history.
        if (appended->ok()) counted.emplace(update_stats(history_path(), appended->value(), text, audio_secs));
    }
    if (!appended->ok()) {
        log_line("[hotkey] history: " + appended->error());
        return;
    }
    if (const auto view = history_view(shell)) (void)emit_history_changed(shell, *view);
    // counted is set whenever the append succeeded, and the return above handles the other case.
    if (!counted->ok()) {
        log_line("[hotkey] stats: " + counted->error());
        return;
    }
    const auto today = local_date(shell.now());
    if (today) (void)emit_stats_changed(shell, stats_view(counted->value(), *today));
}

}  // namespace quorvel
