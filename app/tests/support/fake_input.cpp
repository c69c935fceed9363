/*
 * Simulates the keyboard, clipboard and clock that text injection works against. Keyboards opened
 * here write back into the FakeInput that made them, so calls from several threads land in one
 * ordered log. Errors chosen by the test are returned after the call is logged, except for opening
 * the clipboard, which logs nothing. Time moves on through sleep_for(), which adds to a virtual
 * clock.
 */
#include "support/fake_input.h"

#include <thread>

#include "util/unicode.h"

namespace quorvel::test {

// Holds a reference to its FakeInput, which must outlive it because even the destructor logs. The
// modifier state belongs to one keyboard, while typed text and the click count are shared by all
// keyboards of that input.
class FakeKeyboard : public Keyboard {
  public:
    explicit FakeKeyboard(FakeInput & input) : input_(input) {}
    ~FakeKeyboard() override { input_.record("close"); }

    Result<Typed> type_text(std::string_view text) override {
        // Held across the whole call so that the log entry and the typed text change together.
        // record() locks again on the same thread, which is why the mutex is recursive.
        std::lock_guard lock(input_.mutex_);
        input_.record("type " + std::string(text));
        if (input_.type_error) return Error{*input_.type_error};
        if (input_.declines_whole_text) return Typed::Declined;
        input_.typed_ += text;
        return Typed::Done;
    }

    Status click(char32_t ch) override {
        std::string character;
        append_utf8(character, ch);
        {
            std::lock_guard lock(input_.mutex_);
            input_.record("click " + character);
            // Clicks are counted only while failing_click is set. With 2, the first two clicks
            // compare against 0 and 1 and pass, the third fails, and later ones pass again because
            // the count has moved on.
            if (input_.failing_click && *input_.failing_click == input_.clicks_++) return Error{"no such key"};
            // With the modifier down a character is a shortcut, not text, so only 'v' has an
            // effect.
            if (!control_) input_.typed_ += character;
            // Ctrl+V pastes the clipboard's text into the focused application.
            if (control_ && ch == U'v') input_.typed_ += input_.clipboard_text().ok() ? *input_.clipboard_text() : "";
        }
        // Sleeps after the lock is released; otherwise other threads could not slip their clicks
        // in between.
        std::this_thread::sleep_for(input_.real_sleep);
        return {};
    }

    Status press_paste_modifier() override {
        input_.record("press");
        control_ = true;
        return {};
    }

    Status release_paste_modifier() override {
        input_.record("release");
        control_ = false;
        return {};
    }

  private:
    FakeInput & input_;
    bool control_ = false;
};

void FakeInput::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
}

std::string FakeInput::typed() const {
    std::lock_guard lock(mutex_);
    return typed_;
}

std::vector<std::string> FakeInput::calls_without_sleeps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string & call : calls) {
        // Searching backwards from position 0 matches a prefix only: "sleep 20" is dropped, "type
        // sleep 20" stays.
        if (call.rfind("sleep ", 0) != 0) out.push_back(call);
    }
    return out;
}

Result<std::unique_ptr<Keyboard>> FakeInput::open_keyboard() {
    record("open");
    if (keyboard_error) return Error{*keyboard_error};
    return std::unique_ptr<Keyboard>(std::make_unique<FakeKeyboard>(*this));
}

bool FakeInput::modifiers_held() {
    std::lock_guard lock(mutex_);
    // The limit itself counts as released: with 30 ms, keys are held at 20 and free at 30. The
    // default of 0 means free from the start.
    return now - start < modifiers_released_after;
}

Status FakeInput::open_clipboard() {
    if (clipboard_open_error) return Error{*clipboard_open_error};
    return {};
}

Result<std::string> FakeInput::clipboard_text() {
    std::lock_guard lock(mutex_);
    for (const ClipboardItem & item : clipboard) {
        if (item.target == "UTF8_STRING") return item.data;
    }
    return Error{"the clipboard holds no text"};
}

Status FakeInput::set_clipboard_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    record("set " + std::string(text));
    // Replaces every offered target, so other formats are lost unless saved before and restored.
    clipboard = {{"UTF8_STRING", "UTF8_STRING", 8, std::string(text)}};
    return {};
}

Result<ClipboardContent> FakeInput::save_clipboard() {
    std::lock_guard lock(mutex_);
    record("save");
    if (save_error) return Error{*save_error};
    return clipboard;
}

Status FakeInput::restore_clipboard(const ClipboardContent & content) {
    std::lock_guard lock(mutex_);
    record("restore");
    if (restore_error) return Error{*restore_error};
    clipboard = content;
    return {};
}

bool FakeInput::wait_clipboard_fetched(std::chrono::milliseconds) {
    // Answers at once, whatever the limit, and leaves the virtual clock alone.
    record("fetched?");
    return true;
}

void FakeInput::sleep_for(std::chrono::milliseconds duration) {
    {
        std::lock_guard lock(mutex_);
        record("sleep " + std::to_string(duration.count()));
        now += duration;
    }
    std::this_thread::sleep_for(real_sleep);
}

FakeInput::Clock::time_point FakeInput::steady_now() {
    std::lock_guard lock(mutex_);
    return now;
}

}  // namespace quorvel::test
