// A shell that records what the application logic asked of it, for headless tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace quorvel::test {

class FakeShell : public Shell {
  public:
    // Registration attempts, in order (restores included).
    std::vector<FunctionKey> registrations;
    // Keys another app holds: registering them fails.
    std::vector<FunctionKey> taken;
    FunctionKey hotkey{9};
    bool hotkey_lock_broken = false;

    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::vector<std::string>> stored_hold_keys;
    int engine_restarts = 0;

    std::string query;
    bool query_lock_broken = false;

    std::optional<std::chrono::system_clock::time_point> fixed_now;

    Status emit_event(std::string_view name, const Json & payload) override;
    Result<FunctionKey> current_hotkey() override;
    Status reregister_hotkey(FunctionKey key) override;
    void store_hold_keys(const std::vector<std::string> & names) override { stored_hold_keys.push_back(names); }
    void restart_engine_load() override { ++engine_restarts; }
    Result<std::string> history_query() override;
    std::chrono::system_clock::time_point now() override;
};

}  // namespace quorvel::test
