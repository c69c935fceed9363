/*
 * Swaps the watched function key by dropping the old registration before trying the new one, and
 * rolls back when the new one is refused.
 */
#include "hotkey/hotkey_registration.h"

#include <format>

namespace quorvel {

Status reregister_hotkey(HotkeyState & state, FunctionKey key, GlobalShortcuts & shortcuts,
                         const std::function<void()> & forget_held) {
    if (key == state.code && state.registered) return {};
    const bool had_old = state.registered;
    if (had_old) (void)shortcuts.unregister_key(state.code);
    const Status status = shortcuts.register_key(key);
    if (!status) {
        // state.code still names the old key here, and registered records whether taking it back
        // worked; with no earlier registration nothing is retried.
        state.registered = had_old && shortcuts.register_key(state.code).ok();
        return Error{std::format("hotkey {} is in use by another app ({})", key.name(), status.error())};
    }
    state.code = key;
    state.registered = true;
    if (forget_held) forget_held();
    return {};
}

}  // namespace quorvel
