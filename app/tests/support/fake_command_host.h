// A command host, updater and task runner that record what the commands asked of them.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_host.h"
#include "commands/updater.h"
#include "support/fake_shell.h"

namespace quorvel::test {

class FakeCommandHost : public CommandHost {
  public:
    explicit FakeCommandHost(FakeShell & shell) : shell_(shell) {}

    std::set<std::string> windows{"main", "bar"};
    std::vector<std::string> minimized;
    std::optional<std::string> clipboard;
    std::string clipboard_error;  // non-empty: setting and reading the clipboard fail with it
    std::string method = "type-text";
    bool method_lock_broken = false;
    std::vector<std::pair<std::string, std::string>> pastes;  // text, method
    std::vector<uint64_t> probes;                             // delays
    bool hotkey_registered = true;
    std::vector<std::string> calls;  // every call, by name, in order

    bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
    void minimize_window(std::string_view label) override;
    Status clipboard_set(const std::string & text) override;
    Result<std::string> clipboard_read() override;
    Status store_method(std::string_view method_id) override;
    Result<std::string> current_method() override;
    void start_paste_again(const std::string & text, const std::string & method_id) override;
    void start_probe(uint64_t delay_secs) override;
    Status store_history_query(const std::string & query) override;
    Status release_hotkey() override;
    InputPaths input_paths() override { return paths; }

    InputPaths paths;

  private:
    FakeShell & shell_;
};

// Answers the check with `reply`; an install reports `pieces` and fails with `install_error`.
class FakeUpdater : public UpdateService {
  public:
    Result<Json> reply = Json(nullptr);
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> pieces;
    std::string install_error = "The update couldn't be installed (disk full). Quorvel 0.3.1 is still installed.";
    int installs = 0;

    Result<Json> check() override { return reply; }
    Status install(const UpdateProgressFn & progress) override;
};

// Keeps tasks until the test runs them, so a test sees what answers before a task ends.
class QueuedTasks : public TaskRunner {
  public:
    void run(std::function<void()> task) override { queue.push_back(std::move(task)); }
    void run_all();
    std::deque<std::function<void()>> queue;
};

}  // namespace quorvel::test
