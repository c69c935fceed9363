// Injection by the path the session offers: the desktop's remote desktop portal (keys over EI)
// and the toolkit's clipboard in a Wayland session that has the portal, else XTest and the X11
// clipboard (which, under Wayland, reach only X11 windows). A refusal by the desktop, or the end of
// its remote input after the one renewal, moves injection to X11 for the rest of the run.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "inject/input_system.h"
#include "inject_x11_input.h"
#include "input_path.h"

namespace quorvel::portal {
class RemoteInput;
class PortalInputSystem;
}  // namespace quorvel::portal

namespace quorvel::session {

class SessionInput final : public InputSystem {
  public:
    // Chooses the path and logs it; the portal's restore token is kept in the data folder.
    static std::unique_ptr<SessionInput> open(const SessionKind & session);
    ~SessionInput() override;

    Result<std::unique_ptr<Keyboard>> open_keyboard() override { return current().open_keyboard(); }
    bool modifiers_held() override { return current().modifiers_held(); }
    Status open_clipboard() override { return current().open_clipboard(); }
    Result<std::string> clipboard_text() override { return current().clipboard_text(); }
    Status set_clipboard_text(std::string_view text) override { return current().set_clipboard_text(text); }
    Result<ClipboardContent> save_clipboard() override { return current().save_clipboard(); }
    Status restore_clipboard(const ClipboardContent & content) override { return current().restore_clipboard(content); }
    bool wait_clipboard_fetched(std::chrono::milliseconds limit) override {
        return current().wait_clipboard_fetched(limit);
    }

    bool wayland() const { return wayland_; }
    std::string state() const;

  private:
    explicit SessionInput(bool wayland);
    InputSystem & current() { return *current_.load(); }
    // Moves injection to X11 once, logging `line`.
    void fall_back(const std::string & line);

    const bool wayland_;
    x11::X11InputSystem x11_;
    std::atomic<InputSystem *> current_{&x11_};
    std::atomic<bool> refused_{false};
    std::unique_ptr<portal::PortalInputSystem> portal_input_;
    std::unique_ptr<portal::RemoteInput> remote_;  // last: its thread stops first
};

}  // namespace quorvel::session
