// stats.json as a user or an older version may leave it: read, shown on the Stats page, counted
// on and written back.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "history/stats.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const fuzz::MemoryFile file(data, size);
    if (!file.ok()) return 0;
    auto totals = quorvel::load_totals(file.path());
    if (!totals) return 0;
    using namespace std::chrono;
    (void)quorvel::stats_view_json(quorvel::stats_view(*totals, year_month_day{year{2026}, month{12}, day{19}}));
    quorvel::add_dictation(*totals, "2026-12-19T08:00:00Z", "one more", true, 1.5);
    (void)quorvel::write_totals(*totals);
    return 0;
}
