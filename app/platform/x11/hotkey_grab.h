// The function hot key on X11: a passive grab of the key alone on the root window, on a display
// connection of its own. Presses and releases go to the hold filter on the grab's own thread.
#pragma once

#include <memory>

#include "hotkey/function_key_hold.h"
#include "hotkey/hotkey_registration.h"
#include "util/result.h"

namespace quorvel {

class X11HotkeyGrab final : public GlobalShortcuts {
  public:
    // Connects to $DISPLAY; `hold` must outlive the grab.
    static Result<std::unique_ptr<X11HotkeyGrab>> open(FunctionKeyHold & hold);
    ~X11HotkeyGrab() override;

    // Fails with the X error's text when another client holds the key.
    Status register_key(FunctionKey key) override;
    Status unregister_key(FunctionKey key) override;

  private:
    struct Impl;
    explicit X11HotkeyGrab(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
