// Re-warms the engine after the computer slept: a sleeping computer pages the model out and its
// first dictation afterwards would pay for it.
#pragma once

#include <chrono>

#include "engine/engine_state.h"

namespace quorvel {

// The wall clock and a way to wait, replaced in tests.
class WakeClock {
  public:
    virtual ~WakeClock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
    virtual void sleep(std::chrono::seconds duration) = 0;
};

class SystemWakeClock : public WakeClock {
  public:
    std::chrono::system_clock::time_point now() override;
    void sleep(std::chrono::seconds duration) override;
};

class WakeWatcher {
  public:
    // Takes the first reading.
    WakeWatcher(EngineState & state, WakeClock & clock);

    // Sleeps 10 seconds, reads the clock and, when more than 30 seconds passed since the last
    // reading, warms the loaded engine up again (not while a load runs).
    void step();

    [[noreturn]] void run();

  private:
    EngineState & state_;
    WakeClock & clock_;
    std::chrono::system_clock::time_point last_;
};

// Starts the watcher for the life of the process on the thread "tamsik-wake"; a thread that cannot
// start is only logged.
void start_wake_watcher(EngineState & state);

}  // namespace quorvel
