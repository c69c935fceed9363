/*
 * Gives the hot key one interface over the portal and the X11 grab, and starts the X11 listener
 * for the hold keys. open settles the first choice; register_key and unregister_key then follow
 * `portal_active_`, which fall_back clears for good when the portal reports a refusal. `mutex_`
 * guards that switch, because the report comes through a callback while the program may be
 * registering keys.
 */
#include "session_keys.h"

#include "hotkey_grab.h"
#include "modifier_raw_keys.h"
#include "portal_shortcuts.h"
#include "util/log.h"

namespace quorvel::session {

std::unique_ptr<SessionHotkey> SessionHotkey::open(FunctionKeyHold & hold, const SessionKind & session) {
    const bool wayland = is_wayland_session(session);
    std::unique_ptr<SessionHotkey> hotkey(new SessionHotkey(hold, wayland));
    SessionHotkey * self = hotkey.get();
    std::string refusal;
    if (wayland) {
        if (auto bus = portal::session_bus(); bus) {
            if (choose_input_path(session,
                                  portal::offers_interface(bus->get(), "org.freedesktop.portal.GlobalShortcuts")) ==
                InputPath::portal) {
                auto started = portal::PortalShortcuts::start(
                    std::move(*bus), hold,
                    [self](FunctionKey key, const std::string & reason) { self->fall_back(key, reason); });
                if (started) {
                    self->portal_ = std::move(*started);
                    self->portal_active_ = true;
                } else {
                    // Stays empty when the portal is merely absent; only a portal that was offered
                    // and failed to start counts as refused.
                    refusal = started.error();
                }
            }
        }
    }
    if (self->portal_active_) {
        log_line(path_log_line(Facility::hotkey, wayland, InputPath::portal));
        return hotkey;
    }
    self->refused_ = !refusal.empty();
    log_line(path_log_line(Facility::hotkey, wayland, InputPath::x11, refusal));
    self->open_x11();
    return hotkey;
}

SessionHotkey::SessionHotkey(FunctionKeyHold & hold, bool wayland) : hold_(hold), wayland_(wayland) {}

SessionHotkey::~SessionHotkey() = default;

void SessionHotkey::open_x11() {
    auto grab = X11HotkeyGrab::open(hold_);
    if (grab) {
        x11_ = std::move(*grab);
    } else {
        log_line("[hotkey] " + grab.error());
        no_grab_ = grab.error();
    }
}

Status SessionHotkey::register_key(FunctionKey key) {
    std::lock_guard lock(mutex_);
    // Noted before the attempt and whatever its result, so that fall_back can tell which key is
    // still wanted.
    registered_ = key;
    if (portal_active_) return portal_->register_key(key);
    if (x11_) return x11_->register_key(key);
    return Error{no_grab_};
}

Status SessionHotkey::unregister_key(FunctionKey key) {
    std::lock_guard lock(mutex_);
    if (registered_ == key) registered_.reset();
    if (portal_active_) return portal_->unregister_key(key);
    if (x11_) return x11_->unregister_key(key);
    // With no facility there is nothing to release, so this succeeds where register_key fails.
    return {};
}

void SessionHotkey::fall_back(FunctionKey key, const std::string & reason) {
    std::lock_guard lock(mutex_);
    if (!portal_active_) return;
    // The lock is held for the whole switch, so a register_key running alongside waits and then
    // goes to X11.
    portal_active_ = false;
    refused_ = true;
    log_line(path_log_line(Facility::hotkey, wayland_, InputPath::x11, reason));
    // The portal object is kept, not destroyed, because this runs from its own callback.
    static_cast<void>(portal_->unregister_key(key));
    open_x11();
    // A key unregistered before the refusal arrived is not grabbed again.
    if (!x11_ || registered_ != key) return;
    // Nobody waits for this result, so a failure can only be logged.
    if (Status grabbed = x11_->register_key(key); !grabbed)
        log_line("[hotkey] register " + key.name() + " failed (" + grabbed.error() + ")");
}

std::string SessionHotkey::state() {
    std::lock_guard lock(mutex_);
    return path_state(portal_active_ ? InputPath::portal : InputPath::x11, refused_);
}

SessionHoldKeys::SessionHoldKeys(ModifierHoldKeys & hold, const SessionKind & session) {
    log_line(path_log_line(Facility::hold_keys, is_wayland_session(session), InputPath::x11));
    // Its failure is logged by the listener; the function key works without it.
    if (auto tap = X11ModifierKeys::start(hold)) x11_ = std::move(*tap);
}

SessionHoldKeys::~SessionHoldKeys() = default;

}  // namespace quorvel::session
