/*
 * Follows the session's key events to tell a configured modifier held alone from one used in a
 * chord. ModifierHoldKeys hands each event to its ModifierTap, which tracks one active key at a
 * time, and turns the resulting outcome into listener calls that depend on the mode. The tap's
 * lock is already released when the listener runs.
 */
#include "hotkey/modifier_hold.h"

#include <algorithm>
#include <utility>

#include "hotkey/hold_keys.h"

namespace quorvel {

void ModifierKeyList::store(const std::vector<std::string> & names) {
    std::vector<ModifierKey> keys;
    for (const auto & name : names) {
        const auto it = std::find(kHoldKeyNames.begin(), kHoldKeyNames.end(), name);
        // The position in kHoldKeyNames becomes the enum value, so both must keep one order:
        // "left_option" at index 2 gives ModifierKey::left_option.
        if (it != kHoldKeyNames.end()) keys.push_back(static_cast<ModifierKey>(it - kHoldKeyNames.begin()));
    }
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
}

bool ModifierKeyList::contains(ModifierKey key) const {
    std::lock_guard lock(mutex_);
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

TapOutcome ModifierTap::on_event(const TapEvent & event) {
    std::lock_guard lock(mutex_);
    const bool is_hold_key = event.kind == TapEvent::Kind::hold_key;
    if (!active_) {
        // The capture flag and the key list matter only for starting a hold; one already active
        // runs to its release even if either changes.
        if (is_hold_key && event.pressed && !capture_armed_.load() && keys_.contains(event.key)) {
            active_ = event.key;
            chorded_ = false;
            return TapOutcome::press;
        }
        return TapOutcome::none;
    }
    if (is_hold_key && event.key == *active_) {
        if (event.pressed) return TapOutcome::none;
        active_.reset();
        return std::exchange(chorded_, false) ? TapOutcome::chord_release : TapOutcome::clean_release;
    }
    // Any other key going down, or another modifier changing, makes the hold a chord; the release
    // of an ordinary key pressed before the hold does not.
    if (event.pressed || event.kind != TapEvent::Kind::other_key) chorded_ = true;
    return TapOutcome::none;
}

void ModifierHoldKeys::on_event(const TapEvent & event) {
    const TapOutcome outcome = tap_.on_event(event);
    if (outcome == TapOutcome::none) return;
    const bool toggle = toggle_mode_();
    switch (outcome) {
        case TapOutcome::press:
            if (!toggle) listener_.key_down();
            break;
        case TapOutcome::clean_release:
            // Toggle mode sent nothing on the press, so the clean release delivers the down and up
            // together.
            if (toggle) listener_.key_down();
            listener_.key_up();
            break;
        case TapOutcome::chord_release:
            if (!toggle) listener_.hold_cancelled();
            break;
        case TapOutcome::none:
            break;
    }
}

}  // namespace quorvel
