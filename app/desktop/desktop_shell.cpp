#include "desktop_shell.h"

#include <format>

#include "main_thread.h"
#include "util/log.h"

namespace quorvel {

Status DesktopShell::emit_event(std::string_view name, const AppConfig & payload) {
    bridge_.emit(name, payload, EventTarget::every_window);
    return {};
}

void DesktopShell::emit_to_bar(std::string_view name, const AppConfig & payload) {
    bridge_.emit(name, payload, EventTarget::bar_only);
}

void DesktopShell::show_bar(bool visible) {
    run_on_main([this, visible] {
        if (!bar_) return;
        if (visible) {
            gtk_widget_show(bar_);
        } else {
            gtk_widget_hide(bar_);
        }
    });
}

Result<FunctionKey> DesktopShell::current_hotkey() {
    auto state = spike_.hotkey.get();
    if (!state) return Error{std::string(kPoisonedLock)};
    return state->code;
}

Status DesktopShell::reregister_hotkey(FunctionKey key) {
    // No key source is wired yet: the request is kept, and the key counts as the one meant.
    {
        std::lock_guard lock(keys_mutex_);
        hotkey_requests_.push_back(key);
    }
    if (!spike_.hotkey.update([&](HotkeyState & state) { state.code = key; })) {
        return Error{std::string(kPoisonedLock)};
    }
    return {};
}

void DesktopShell::store_hold_keys(const std::vector<std::string> & names) {
    std::lock_guard lock(keys_mutex_);
    hold_keys_ = names;
}

void DesktopShell::restart_engine_load() { loader_.restart(); }

Result<std::string> DesktopShell::history_query() {
    auto query = spike_.history_query.get();
    if (!query) return Error{std::string(kPoisonedLock)};
    return std::move(*query);
}

std::vector<FunctionKey> DesktopShell::hotkey_requests() const {
    std::lock_guard lock(keys_mutex_);
    return hotkey_requests_;
}

std::vector<std::string> DesktopShell::hold_keys() const {
    std::lock_guard lock(keys_mutex_);
    return hold_keys_;
}

}  // namespace quorvel
