/*
 * Methods of the fake host append their name to `calls` before any outcome is decided, so refused
 * requests show up too. Public fields set by the test then choose between an error and storing the
 * arguments. The history query and the broken-lock flags of query and hotkey live in the FakeShell
 * passed in, which must therefore outlive the host.
 */
#include "support/fake_command_host.h"

namespace quorvel::test {

void FakeCommandHost::minimize_window(std::string_view label) {
    calls.push_back("minimize_window");
    minimized.emplace_back(label);
}

Status FakeCommandHost::clipboard_set(const std::string & text) {
    calls.push_back("clipboard_set");
    // A refused set leaves the earlier text in place.
    if (!clipboard_error.empty()) return Error{clipboard_error};
    clipboard = text;
    return {};
}

Result<std::string> FakeCommandHost::clipboard_read() {
    calls.push_back("clipboard_read");
    if (!clipboard_error.empty()) return Error{clipboard_error};
    // Unset and empty differ: a clipboard holding "" is read successfully.
    if (!clipboard) return Error{"the clipboard holds no text"};
    return *clipboard;
}

Status FakeCommandHost::store_method(std::string_view method_id) {
    calls.push_back("store_method");
    if (method_lock_broken) return Error{std::string(kPoisonedLock)};
    method = method_id;
    return {};
}

Result<std::string> FakeCommandHost::current_method() {
    calls.push_back("current_method");
    if (method_lock_broken) return Error{std::string(kPoisonedLock)};
    return method;
}

void FakeCommandHost::start_paste_again(const std::string & text, const std::string & method_id) {
    calls.push_back("start_paste_again");
    pastes.emplace_back(text, method_id);
}

void FakeCommandHost::start_probe(uint64_t delay_secs) {
    calls.push_back("start_probe");
    probes.push_back(delay_secs);
}

Status FakeCommandHost::store_history_query(const std::string & query) {
    calls.push_back("store_history_query");
    if (shell_.query_lock_broken) return Error{std::string(kPoisonedLock)};
    // FakeShell::history_query() returns this same field, so the logic reads back what a command
    // stored.
    shell_.query = query;
    return {};
}

Status FakeCommandHost::release_hotkey() {
    calls.push_back("release_hotkey");
    if (shell_.hotkey_lock_broken) return Error{std::string(kPoisonedLock)};
    hotkey_registered = false;
    return {};
}

Status FakeUpdater::install(const UpdateProgressFn & progress) {
    ++installs;
    for (const auto & [got, total] : pieces) progress(got, total);
    return Error{install_error};
}

void QueuedTasks::run_all() {
    while (!queue.empty()) {
        // Taken out before it runs, so a task may queue another, which this same loop then runs.
        auto task = std::move(queue.front());
        queue.pop_front();
        task();
    }
}

}  // namespace quorvel::test
