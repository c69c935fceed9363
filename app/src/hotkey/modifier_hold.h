// The modifier hold keys: a clean press and release of a configured modifier is a hold; in hold
// mode one with any other key pressed in between (a chord such as Alt+E) is cancelled, so that the
// modifier's shortcuts keep working. The desktop adapter feeds every key event of the session.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/hold_key_listener.h"

namespace quorvel {

// In the order of kHoldKeyNames.
enum class ModifierKey { fn, right_option, left_option, right_command };

// The configured modifier hold keys ("hold_keys").
class ModifierKeyList {
  public:
    // Keeps the known names (exact spelling) in order, repeats included; drops the rest silently.
    void store(const std::vector<std::string> & names);
    bool contains(ModifierKey key) const;

  private:
    mutable std::mutex mutex_;
    std::vector<ModifierKey> keys_;
};

// One key event of the session, as the adapter classifies it.
struct TapEvent {
    enum class Kind { hold_key, other_modifier, other_key };
    Kind kind = Kind::other_key;
    ModifierKey key = ModifierKey::fn;  // for hold_key
    bool pressed = true;
};

enum class TapOutcome { none, press, clean_release, chord_release };

// The state of one tap: which modifier hold is active and whether another key took part in it.
class ModifierTap {
  public:
    ModifierTap(const ModifierKeyList & keys, const std::atomic<bool> & capture_armed)
        : keys_(keys), capture_armed_(capture_armed) {}

    TapOutcome on_event(const TapEvent & event);

  private:
    const ModifierKeyList & keys_;
    const std::atomic<bool> & capture_armed_;
    std::mutex mutex_;
    std::optional<ModifierKey> active_;
    bool chorded_ = false;
};

// Carries a tap's outcomes out: in toggle mode a modifier acts on its clean release and a chord
// does nothing.
class ModifierHoldKeys {
  public:
    // `toggle_mode` is read afresh, and only when a configured key's press or release is acted on.
    ModifierHoldKeys(const ModifierKeyList & keys, const std::atomic<bool> & capture_armed,
                     std::function<bool()> toggle_mode, HoldKeyListener & listener)
        : tap_(keys, capture_armed), toggle_mode_(std::move(toggle_mode)), listener_(listener) {}

    void on_event(const TapEvent & event);

  private:
    ModifierTap tap_;
    std::function<bool()> toggle_mode_;
    HoldKeyListener & listener_;
};

}  // namespace quorvel
