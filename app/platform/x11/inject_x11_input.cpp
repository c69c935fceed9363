/*
 * Forwards typing, clipboard reads and clipboard offers to their own helpers; just the modifier
 * query does its X work here, on a connection kept between calls.
 */
#include "inject_x11_input.h"

#include "clipboard_reader.h"
#include "inject_keyboard.h"

namespace quorvel::x11 {

Result<std::unique_ptr<Keyboard>> X11InputSystem::open_keyboard() { return open_xtest_keyboard(); }

bool X11InputSystem::modifiers_held() {
    // Held through both the lazy open and the query, so concurrent callers neither open two
    // connections nor use one at the same time.
    std::lock_guard lock(state_mutex_);
    if (!state_display_) {
        auto display = open_display();
        // The pointer stays null after a failed open, so the caller hears "nothing held" and the
        // next call tries again.
        if (!display) return false;
        state_display_ = std::move(*display);
    }
    XkbStateRec state{};
    if (XkbGetState(state_display_.get(), XkbUseCoreKbd, &state) != Success) return false;
    // The modifiers of keys that are down; Caps Lock and Num Lock are locks, not held keys.
    return (state.base_mods & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != 0;
}

Status X11InputSystem::open_clipboard() { return owner_.start(); }

Result<std::string> X11InputSystem::clipboard_text() { return read_clipboard_text(); }

Status X11InputSystem::set_clipboard_text(std::string_view text) { return owner_.offer(text_content(text)); }

Result<ClipboardContent> X11InputSystem::save_clipboard() { return save_clipboard_content(); }

Status X11InputSystem::restore_clipboard(const ClipboardContent & content) { return owner_.offer(content); }

bool X11InputSystem::wait_clipboard_fetched(std::chrono::milliseconds limit) { return owner_.wait_fetched(limit); }

}  // namespace quorvel::x11
