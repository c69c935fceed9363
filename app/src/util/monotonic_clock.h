// The clock that stands still while the computer sleeps, and waiting on it. Holds measure their
// length with it and bar timers wait on it; tests replace it with one they move by hand.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SteadyClock : public MonotonicClock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override;
};

// The process's one steady clock.
MonotonicClock & monotonic_clock();

// Whole milliseconds from `since` to the clock's reading now; 0 when that is earlier.
uint64_t whole_ms_since(MonotonicClock & clock, std::chrono::steady_clock::time_point since);

}  // namespace quorvel
