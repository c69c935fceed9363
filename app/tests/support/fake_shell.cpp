/*
 * Answers the application logic from fields the test sets, and keeps what it was asked in lists. A
 * broken-lock flag makes the matching read fail but does not affect registering a hotkey.
 */
#include "support/fake_shell.h"

#include <algorithm>
#include <format>

namespace quorvel::test {

Status FakeShell::emit_event(std::string_view name, const Json & payload) {
    events.emplace_back(std::string(name), payload);
    return {};
}

Result<FunctionKey> FakeShell::current_hotkey() {
    if (hotkey_lock_broken) return Error{std::string(kPoisonedLock)};
    return hotkey;
}

Status FakeShell::reregister_hotkey(FunctionKey key) {
    // Noted before the check, so refused keys are listed too; a refusal keeps the previous hotkey.
    registrations.push_back(key);
    if (std::find(taken.begin(), taken.end(), key) != taken.end())
        return Error{std::format("hotkey {} is in use by another app (already registered)", key.name())};
    hotkey = key;
    return {};
}

Result<std::string> FakeShell::history_query() {
    if (query_lock_broken) return Error{std::string(kPoisonedLock)};
    return query;
}

std::chrono::system_clock::time_point FakeShell::now() {
    return fixed_now ? *fixed_now : std::chrono::system_clock::now();
}

}  // namespace quorvel::test
