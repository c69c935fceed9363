/*
 * Passes the application logic's requests on to the page bridge, the shared state, the key sources
 * and the engine loader. A shared value whose lock is broken is reported as the kPoisonedLock
 * error.
 */
#include "desktop_shell.h"

namespace quorvel {

Status DesktopShell::emit_event(std::string_view name, const Json & payload) {
    bridge_.emit(name, payload, EventTarget::every_window);
    return {};
}

Result<FunctionKey> DesktopShell::current_hotkey() {
    auto state = spike_.hotkey.get();
    if (!state) return Error{std::string(kPoisonedLock)};
    return state->code;
}

Status DesktopShell::reregister_hotkey(FunctionKey key) {
    if (!keys_) return Error{"the hot key cannot be registered yet"};
    Status status;
    // Registering inside the update keeps the stored key and the registration in step. `status`
    // carries the registration's own result out, while `locked` tells only whether the update ran.
    const bool locked = spike_.hotkey.update([&](HotkeyState & state) {
        status = quorvel::reregister_hotkey(state, key, keys_->shortcuts(), [this] { keys_->forget_held(); });
    });
    if (!locked) return Error{std::string(kPoisonedLock)};
    return status;
}

void DesktopShell::store_hold_keys(const std::vector<std::string> & names) {
    if (keys_) keys_->store_hold_keys(names);
}

void DesktopShell::restart_engine_load() { loader_.restart(); }

Result<std::string> DesktopShell::history_query() {
    auto query = spike_.history_query.get();
    if (!query) return Error{std::string(kPoisonedLock)};
    return std::move(*query);
}

}  // namespace quorvel
