// What the application logic asks of the desktop shell: events to the windows, the hot-key and
// hold-key registrations, the engine loader, the shared state's fields and the clock. The shell
// implements it; tests implement it with a recording fake.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "hotkey/function_key.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// The answer of anything that needs a shared-state field whose lock a failed thread left broken.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class Shell {
  public:
    virtual ~Shell() = default;

    // Sends the event with its payload to every window.
    virtual Status emit_event(std::string_view name, const Json & payload) = 0;

    // The function key that is, or should be, registered; fails with kPoisonedLock.
    virtual Result<FunctionKey> current_hotkey() = 0;

    // Swaps the hot-key registration to `key`; fails with "hotkey {} is in use by another app ({})".
    virtual Status reregister_hotkey(FunctionKey key) = 0;

    // Installs the modifier keys that start a hold (unknown names are dropped by the shell).
    virtual void store_hold_keys(const std::vector<std::string> & names) = 0;

    // Forgets the loaded engine and starts the engine loader on a new thread.
    virtual void restart_engine_load() = 0;

    // The history search text as the user typed it; fails with kPoisonedLock.
    virtual Result<std::string> history_query() = 0;

    // The wall clock.
    virtual std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }
};

}  // namespace quorvel
