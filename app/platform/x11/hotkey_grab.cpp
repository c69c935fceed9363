#include "hotkey_grab.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hotkey_x11_connection.h"

namespace quorvel {

using x11::KeyConnection;

struct X11HotkeyGrab::Impl {
    Impl(KeyConnection d, FunctionKeyHold & h) : display(std::move(d)), trap(display.get()), hold(h) {}

    KeyConnection display;
    x11::XErrorTrap trap;
    FunctionKeyHold & hold;
    std::mutex mutex;                // the connection is used by the pump and by (un)registering
    std::optional<KeyCode> grabbed;  // the key whose events count
    bool detectable_repeat = false;
    std::optional<x11::XEventPump> pump;  // last: stopped before the rest goes

    Window root() const { return DefaultRootWindow(display.get()); }

    // The key alone, and with Caps Lock and Num Lock in every combination, since either lock
    // changes the state the grab is matched against.
    std::array<unsigned, 4> lock_combinations() const {
        unsigned num_lock = 0;
        const KeyCode num_lock_code = XKeysymToKeycode(display.get(), XK_Num_Lock);
        const std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(display.get()),
                                                                                &XFreeModifiermap);
        for (int mod = 0; map && num_lock_code && mod < 8; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                if (map->modifiermap[mod * map->max_keypermod + i] == num_lock_code) num_lock = 1u << mod;
            }
        }
        return {0u, LockMask, num_lock, LockMask | num_lock};
    }

    Result<KeyCode> keycode_of(FunctionKey key) const {
        const KeyCode code = XKeysymToKeycode(display.get(), XK_F1 + static_cast<KeySym>(key.number - 1));
        if (code == 0) return Error{key.name() + " is not on this keyboard"};
        return code;
    }

    void ungrab(KeyCode code) {
        for (const unsigned mods : lock_combinations()) XUngrabKey(display.get(), code, mods, root());
    }

    void handle_pending() {
        std::vector<bool> presses;  // handed on outside the lock
        {
            std::lock_guard lock(mutex);
            Display * d = display.get();
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != KeyPress && event.type != KeyRelease) continue;
                if (!grabbed || event.xkey.keycode != *grabbed) continue;
                if (event.type == KeyRelease && !detectable_repeat && is_repeat(event)) continue;
                presses.push_back(event.type == KeyPress);
            }
        }
        for (const bool pressed : presses) pressed ? hold.pressed() : hold.released();
    }

    // Without detectable auto-repeat the server sends a release and a press with the same time for
    // each repeat; both are dropped.
    bool is_repeat(const XEvent & release) {
        Display * d = display.get();
        if (XEventsQueued(d, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(d, &next);
        if (next.type != KeyPress || next.xkey.keycode != release.xkey.keycode || next.xkey.time != release.xkey.time)
            return false;
        XNextEvent(d, &next);
        return true;
    }
};

Result<std::unique_ptr<X11HotkeyGrab>> X11HotkeyGrab::open(FunctionKeyHold & hold) {
    auto display = x11::open_key_connection();
    if (!display) return Error{display.error()};
    auto impl = std::make_unique<Impl>(std::move(*display), hold);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(impl->display.get(), True, &supported);
    impl->detectable_repeat = supported;
    Impl * raw = impl.get();
    if (auto started = x11::start_event_pump(impl->pump, impl->display.get(), [raw] { raw->handle_pending(); });
        !started) {
        return Error{started.error()};
    }
    return std::unique_ptr<X11HotkeyGrab>(new X11HotkeyGrab(std::move(impl)));
}

X11HotkeyGrab::X11HotkeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11HotkeyGrab::~X11HotkeyGrab() {
    Impl & s = *impl_;
    s.pump.reset();
    // The server may notice the closed connection only after a new client asked for the same key.
    if (s.grabbed) {
        s.ungrab(*s.grabbed);
        (void)s.trap.sync_and_take();
    }
}

Status X11HotkeyGrab::register_key(FunctionKey key) {
    Impl & s = *impl_;
    std::lock_guard lock(s.mutex);
    const auto code = s.keycode_of(key);
    if (!code) return Error{code.error()};
    (void)s.trap.sync_and_take();
    for (const unsigned mods : s.lock_combinations()) {
        XGrabKey(s.display.get(), *code, mods, s.root(), False, GrabModeAsync, GrabModeAsync);
    }
    // The server refuses each combination another client holds; none of ours may stay behind.
    if (auto error = s.trap.sync_and_take()) {
        s.ungrab(*code);
        (void)s.trap.sync_and_take();
        s.pump->wake();
        return Error{*error};
    }
    s.grabbed = *code;
    s.hold.reset();
    s.pump->wake();
    return {};
}

Status X11HotkeyGrab::unregister_key(FunctionKey key) {
    Impl & s = *impl_;
    std::lock_guard lock(s.mutex);
    const auto code = s.keycode_of(key);
    if (!code) return Error{code.error()};
    s.ungrab(*code);
    if (s.grabbed == *code) s.grabbed.reset();
    auto error = s.trap.sync_and_take();
    s.pump->wake();
    if (error) return Error{*error};
    return {};
}

}  // namespace quorvel
