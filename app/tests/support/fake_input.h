// An input system that records what injection asked of it, on a virtual clock, for headless tests.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inject/input_system.h"

namespace quorvel::test {

class FakeInput : public InputSystem {
  public:
    using Clock = std::chrono::steady_clock;

    // What happened, in order: "open", "type <text>", "click <char>", "press", "release", "close",
    // "set <text>", "save", "restore", "fetched?", "sleep <ms>".
    std::vector<std::string> calls;

    std::optional<std::string> keyboard_error;  // open_keyboard fails with it
    bool declines_whole_text = false;
    std::optional<std::string> type_error;
    std::optional<size_t> failing_click;  // the 0-based click that fails
    std::optional<std::string> clipboard_open_error;
    std::optional<std::string> save_error;
    std::optional<std::string> restore_error;
    std::chrono::milliseconds modifiers_released_after{0};  // on the virtual clock, from the start

    ClipboardContent clipboard;  // what the clipboard offers now
    Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now = start;
    // Real time slept per virtual sleep, so that concurrent injections overlap in tests.
    std::chrono::microseconds real_sleep{0};

    std::string typed() const;  // what reached the focused application
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }
    std::vector<std::string> calls_without_sleeps() const;

    Result<std::unique_ptr<Keyboard>> open_keyboard() override;
    bool modifiers_held() override;
    Status open_clipboard() override;
    Result<std::string> clipboard_text() override;
    Status set_clipboard_text(std::string_view text) override;
    Result<ClipboardContent> save_clipboard() override;
    Status restore_clipboard(const ClipboardContent & content) override;
    bool wait_clipboard_fetched(std::chrono::milliseconds limit) override;
    void sleep_for(std::chrono::milliseconds duration) override;
    Clock::time_point steady_now() override;

    void record(std::string call);

  private:
    friend class FakeKeyboard;
    mutable std::recursive_mutex mutex_;
    size_t clicks_ = 0;
    std::string typed_;
};

}  // namespace quorvel::test
