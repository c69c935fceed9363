// The hot key and the hold keys by the path the session offers: the desktop's global shortcuts
// portal in a Wayland session that has it, else an X11 key grab (which, under Wayland, sees only
// X11 windows). The hold keys have no portal: they are always XInput 2 raw events.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hotkey/function_key_hold.h"
#include "hotkey/hotkey_registration.h"
#include "hotkey/modifier_hold.h"
#include "input_path.h"

namespace quorvel {
class X11HotkeyGrab;
class X11ModifierKeys;
namespace portal {
class PortalShortcuts;
}
}  // namespace quorvel

namespace quorvel::session {

class SessionHotkey final : public GlobalShortcuts {
  public:
    // Chooses the path and logs it; `hold` must outlive the result. Never fails: without any
    // facility every registration is refused with the reason.
    static std::unique_ptr<SessionHotkey> open(FunctionKeyHold & hold, const SessionKind & session);
    ~SessionHotkey() override;

    Status register_key(FunctionKey key) override;
    Status unregister_key(FunctionKey key) override;

    bool wayland() const { return wayland_; }
    std::string state();

  private:
    SessionHotkey(FunctionKeyHold & hold, bool wayland);
    // The desktop refused `key`: the X11 grab takes over.
    void fall_back(FunctionKey key, const std::string & reason);
    void open_x11();

    FunctionKeyHold & hold_;
    const bool wayland_;
    std::mutex mutex_;
    std::unique_ptr<X11HotkeyGrab> x11_;
    std::string no_grab_;                    // why there is no X11 grab
    std::optional<FunctionKey> registered_;  // the key the program has registered
    bool refused_ = false;
    bool portal_active_ = false;
    std::unique_ptr<portal::PortalShortcuts> portal_;  // last: its thread stops first
};

// The hold keys' listener, started once; off (and logged) when the display cannot be reached.
class SessionHoldKeys {
  public:
    explicit SessionHoldKeys(ModifierHoldKeys & hold, const SessionKind & session);
    ~SessionHoldKeys();

  private:
    std::unique_ptr<X11ModifierKeys> x11_;
};

}  // namespace quorvel::session
