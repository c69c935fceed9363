/*
 * Turns raw key presses and releases into TapEvents for the hold logic. start() opens the
 * connection, checks the extension, selects the events and starts the pump last, so a failure at
 * any step is logged and returned to the caller. From then on the pump's thread runs
 * handle_pending, which looks up each key's keysym, classifies it and hands the result on.
 */
#include "modifier_raw_keys.h"

#include <optional>
#include <string>

#include "hotkey_x11_connection.h"
#include "util/log.h"

namespace quorvel {

namespace {

TapEvent classify(KeySym keysym, bool pressed) {
    TapEvent event;
    event.pressed = pressed;
    switch (keysym) {
        case XK_Alt_R:
            event.key = ModifierKey::right_option;
            break;
        case XK_Alt_L:
            event.key = ModifierKey::left_option;
            break;
        case XK_Super_R:
            event.key = ModifierKey::right_command;
            break;
        default:
            // Keys that cannot start a hold are reported too, since another key pressed during a
            // hold turns it into a chord. The early return keeps them from being marked hold_key
            // below.
            event.kind = IsModifierKey(keysym) ? TapEvent::Kind::other_modifier : TapEvent::Kind::other_key;
            return event;
    }
    event.kind = TapEvent::Kind::hold_key;
    return event;
}

}  // namespace

struct X11ModifierKeys::Impl {
    Impl(x11::KeyConnection d, int opcode, ModifierHoldKeys & h) : display(std::move(d)), xi_opcode(opcode), hold(h) {}

    x11::KeyConnection display;
    int xi_opcode;
    ModifierHoldKeys & hold;
    std::optional<x11::XEventPump> pump;  // last: stopped before the rest goes

    // Only the pump's thread uses the connection once it runs.
    void handle_pending() {
        Display * d = display.get();
        // Xlib may take several events off the socket in one read, so the queue is drained until
        // empty rather than one event per wake-up.
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            XGenericEventCookie & cookie = event.xcookie;
            // XGetEventData comes last because it allocates; when any of these tests fails there
            // is nothing to free.
            if (cookie.type != GenericEvent || cookie.extension != xi_opcode || !XGetEventData(d, &cookie)) continue;
            std::optional<TapEvent> tap;
            if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
                const auto * raw = static_cast<const XIRawEvent *>(cookie.data);
                // Group 0, level 0 gives the key's unshifted symbol in the first layout, so a held
                // Shift does not change the result.
                const KeySym keysym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
                tap = classify(keysym, cookie.evtype == XI_RawKeyPress);
            }
            XFreeEventData(d, &cookie);
            if (tap) hold.on_event(*tap);
        }
    }
};

Result<std::unique_ptr<X11ModifierKeys>> X11ModifierKeys::start(ModifierHoldKeys & hold) {
    auto display = x11::open_key_connection();
    if (!display) {
        log_line("[modkey] " + display.error() + "; modifier hold keys are off");
        return Error{display.error()};
    }
    Display * d = display->get();
    int opcode = 0, first_event = 0, first_error = 0;
    // The query overwrites these with the server's answer: 2.2 gives 202 and passes, 2.0 gives 200
    // and is refused.
    int major = 2, minor = 2;
    // 2.0 would see nothing while another client grabs the keyboard, so 2.2 is asked for.
    if (!XQueryExtension(d, "XInputExtension", &opcode, &first_event, &first_error) ||
        XIQueryVersion(d, &major, &minor) != Success || major * 100 + minor < 202) {
        const std::string reason = "the display has no XInput 2.2";
        log_line("[modkey] " + reason + "; modifier hold keys are off");
        return Error{reason};
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    {
        x11::XErrorTrap trap(d);
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        // A refusal arrives as an asynchronous X error, so it must be collected while the trap is
        // still in place.
        if (auto error = trap.sync_and_take()) {
            log_line("[modkey] raw key events refused (" + *error + "); modifier hold keys are off");
            return Error{*error};
        }
    }

    auto impl = std::make_unique<Impl>(std::move(*display), opcode, hold);
    // Moving the unique_ptr later leaves the Impl at the same address, so the pump's callback can
    // keep this pointer.
    Impl * raw = impl.get();
    if (auto started = x11::start_event_pump(impl->pump, impl->display.get(), [raw] { raw->handle_pending(); });
        !started) {
        log_line("[modkey] " + started.error() + "; modifier hold keys are off");
        return Error{started.error()};
    }
    log_line("[modkey] listening for hold keys");
    return std::unique_ptr<X11ModifierKeys>(new X11ModifierKeys(std::move(impl)));
}

X11ModifierKeys::X11ModifierKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ModifierKeys::~X11ModifierKeys() { impl_->pump.reset(); }

}  // namespace quorvel
