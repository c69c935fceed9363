// history.jsonl as a user or an older version may leave it: the rows the pages show, sorted by
// time, and counted as the statistics import counts them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/history_file.h"
#include "history/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t damaged = 0;
    auto rows = quorvel::recent_history_rows(text, &damaged);
    std::stable_sort(rows.begin(), rows.end(), quorvel::compare_history_entries);
    quorvel::Totals totals;
    for (const auto & row : rows) {
        const auto [ts, entry] = quorvel::history_entry_fields(row);
        (void)quorvel::count_words(entry);
        quorvel::add_dictation(totals, ts, entry, false, 0.0);
    }
    using namespace std::chrono;
    (void)quorvel::stats_view(totals, year_month_day{year{2026}, month{12}, day{19}});
    return 0;
}
