#include "util/monotonic_clock.h"

#include <thread>

namespace quorvel {

void SteadyClock::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

MonotonicClock & monotonic_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace quorvel
