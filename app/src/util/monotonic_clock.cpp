/*
 * Supplies the real clock and measures elapsed time against whichever clock is passed in.
 */
#include "util/monotonic_clock.h"

#include <thread>

namespace quorvel {

void SteadyClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

uint64_t whole_ms_since(MonotonicClock & clock, std::chrono::steady_clock::time_point since) {
    // The cast drops fractions, so 1.9 ms counts as 1; a negative span must not reach the unsigned
    // conversion.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

MonotonicClock & monotonic_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace quorvel
