// The registration of the function key with the desktop's global-shortcut facility, and its change
// at run time.
#pragma once

#include <functional>

#include "hotkey/function_key.h"
#include "util/result.h"

namespace quorvel {

// What the desktop offers to watch one key system-wide; errors are the facility's own texts.
class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    virtual Status register_key(FunctionKey key) = 0;
    virtual Status unregister_key(FunctionKey key) = 0;
};

struct HotkeyState {
    FunctionKey code{9};      // the key that is, or should be, registered
    bool registered = false;  // the last registration of `code` succeeded
};

// Moves the registration to `key`, or keeps the old one (registered again) and fails with
// "hotkey F10 is in use by another app (…)". The caller holds the lock of `state`;
// `forget_held` runs on success, still inside it, so that a key-down of the new key is not taken
// for a repeat of the old one.
Status reregister_hotkey(HotkeyState & state, FunctionKey key, GlobalShortcuts & shortcuts,
                         const std::function<void()> & forget_held);

}  // namespace quorvel
