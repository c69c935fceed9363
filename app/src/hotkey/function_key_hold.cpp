/*
 * Reduces repeated presses to one key_down and the release to one key_up, calling the listener
 * only after the mutex is unlocked.
 */
#include "hotkey/function_key_hold.h"

#include <utility>

namespace quorvel {

void FunctionKeyHold::pressed() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(down_, true)) return;
    }
    listener_.key_down();
}

void FunctionKeyHold::released() {
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(down_, false)) return;
    }
    listener_.key_up();
}

// The listener is not told, and a release that follows is ignored.
void FunctionKeyHold::reset() {
    std::lock_guard lock(mutex_);
    down_ = false;
}

}  // namespace quorvel
