/*
 * Decides from two environment variables and the portal's offer whether a facility goes through
 * the portal or X11, and words that decision for the settings page and the log.
 * session_from_environment takes the snapshot; the other public functions work from their
 * arguments alone, so they give the same answer for the same session at any time.
 */
#include "input_path.h"

#include <cstdlib>

namespace quorvel::session {
namespace {

std::string env(const char * name) {
    const char * value = std::getenv(name);
    // An unset variable reads as empty, the same as one set to nothing; building a std::string
    // from a null pointer would be undefined.
    return value ? value : "";
}

}  // namespace

SessionKind session_from_environment() { return {env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE")}; }

bool is_wayland_session(const SessionKind & session) {
    // One sign is enough, so a named display outweighs a type of "x11". The type is compared
    // exactly: "Wayland" does not match.
    return !session.wayland_display.empty() || session.session_type == "wayland";
}

InputPath choose_input_path(const SessionKind & session, bool portal_offers_interface) {
    return is_wayland_session(session) && portal_offers_interface ? InputPath::portal : InputPath::x11;
}

std::string path_state(InputPath path, bool refused) {
    if (path == InputPath::portal) return "portal";
    return refused ? "x11-refused" : "x11";
}

// The order of the tests settles which line wins: the portal first, then an X11 session, and only
// then the refusal, so a refusal passed for an X11 session is not mentioned. For the hold keys,
// `path` and `refusal` are not looked at.
std::string path_log_line(Facility facility, bool wayland, InputPath path, std::string_view refusal) {
    switch (facility) {
        case Facility::hotkey:
            if (path == InputPath::portal)
                return "[hotkey] Wayland session: the hot key comes from the desktop's global shortcuts portal";
            if (!wayland) return "[hotkey] X11 session: the hot key is an X11 key grab";
            if (!refusal.empty())
                return "[hotkey] Wayland session: the desktop refused the global shortcut (" + std::string(refusal) +
                       "); the hot key is an X11 key grab and works only while an X11 window has focus";
            return "[hotkey] Wayland session without the desktop's global shortcuts portal: the hot key is an X11 "
                   "key grab and works only while an X11 window has focus";
        case Facility::typing:
            if (path == InputPath::portal)
                return "[inject] Wayland session: text is typed through the desktop's remote desktop portal (EI) "
                       "and the clipboard is the toolkit's";
            if (!wayland) return "[inject] X11 session: text is typed with XTest and pasted through the X11 clipboard";
            if (!refusal.empty())
                return "[inject] Wayland session: the desktop refused remote input (" + std::string(refusal) +
                       "); typing and pasting reach only X11 windows";
            return "[inject] Wayland session without the desktop's remote desktop portal: typing and pasting reach "
                   "only X11 windows";
        case Facility::hold_keys:
            if (!wayland) return "[modkey] X11 session: the hold keys are read from XInput 2 raw key events";
            return "[modkey] Wayland session: the desktop has no interface for the hold keys; they work only while "
                   "an X11 window has focus";
    }
    return {};
}

}  // namespace quorvel::session
