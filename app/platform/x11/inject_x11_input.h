// Injection's view of the X11 desktop: XTest typing, the CLIPBOARD selection and the keyboard's
// modifier state. One per process; it owns the clipboard while the program offers content.
#pragma once

#include "xlib.h"

#include <mutex>

#include "clipboard_owner.h"
#include "inject/input_system.h"
#include "inject_display.h"

namespace quorvel::x11 {

class X11InputSystem : public InputSystem {
  public:
    Result<std::unique_ptr<Keyboard>> open_keyboard() override;
    bool modifiers_held() override;
    Status open_clipboard() override;
    Result<std::string> clipboard_text() override;
    Status set_clipboard_text(std::string_view text) override;
    Result<ClipboardContent> save_clipboard() override;
    Status restore_clipboard(const ClipboardContent & content) override;
    bool wait_clipboard_fetched(std::chrono::milliseconds limit) override;

  private:
    ClipboardOwner owner_;
    std::mutex state_mutex_;
    DisplayPtr state_display_;  // polled for the modifier state, opened on first use
};

}  // namespace quorvel::x11
