// Which way the hot key and typing reach the desktop. In an X11 session the X11 adapters see every
// window. In a Wayland session they reach only X11 windows, so a facility the desktop offers
// through its portal (global shortcuts, remote input) is used instead; what it does not offer
// stays on X11.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::session {

enum class InputPath { portal, x11 };

// What the environment says about the session: $WAYLAND_DISPLAY and $XDG_SESSION_TYPE.
struct SessionKind {
    std::string wayland_display;
    std::string session_type;
};

SessionKind session_from_environment();

// A Wayland display is named, or the login manager says the session is Wayland.
bool is_wayland_session(const SessionKind & session);

// The portal only in a Wayland session whose desktop offers the interface.
InputPath choose_input_path(const SessionKind & session, bool portal_offers_interface);

// How a facility reaches the desktop now, for the Settings page: "portal", "x11", or
// "x11-refused" (the desktop offered the portal and refused it).
std::string path_state(InputPath path, bool refused);

// What the start-up log says about one facility.
enum class Facility { hotkey, typing, hold_keys };

// The line, with the facility's log tag, naming the path and, off X11, what it reaches.
// `refusal` is set when the desktop offered the portal but refused it.
std::string path_log_line(Facility facility, bool wayland, InputPath path, std::string_view refusal = {});

}  // namespace quorvel::session
