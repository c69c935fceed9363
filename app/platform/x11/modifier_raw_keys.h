// The modifier hold keys on X11: raw key events of XInput 2.2 on a display connection of its own.
// Raw events arrive even while another client grabs the keyboard (XInput 2.0 misses them then) and
// carry no auto-repeat. right_option is Alt_R, left_option Alt_L, right_command Super_R; fn has no
// X11 key and never starts a hold.
#pragma once

#include <memory>

#include "hotkey/modifier_hold.h"
#include "util/result.h"

namespace quorvel {

class X11ModifierKeys {
  public:
    // Connects to $DISPLAY and listens until destroyed, handing every key event to `hold` on its
    // own thread; `hold` must outlive it.
    static Result<std::unique_ptr<X11ModifierKeys>> start(ModifierHoldKeys & hold);
    ~X11ModifierKeys();

  private:
    struct Impl;
    explicit X11ModifierKeys(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
