// The choice of path from what the environment and the portal say, and what the log says of it.
#include "input_path.h"

#include <gtest/gtest.h>

namespace quorvel::session {
namespace {

TEST(InputPathTest, PortalOnlyInAWaylandSessionThatOffersIt) {
    const struct {
        const char * wayland_display;
        const char * session_type;
        bool offered;
        InputPath path;
    } cases[] = {
        {"wayland-0", "wayland", true, InputPath::portal},
        {"wayland-0", "", true, InputPath::portal},     // a display is named: Wayland
        {"", "wayland", true, InputPath::portal},       // the login manager says so
        {"wayland-1", "x11", true, InputPath::portal},  // a Wayland display wins over a stale type
        {"wayland-0", "wayland", false, InputPath::x11},
        {"", "x11", true, InputPath::x11},
        {"", "", true, InputPath::x11},
        {"", "tty", true, InputPath::x11},
        {"", "Wayland", true, InputPath::x11},  // the type is lower case by convention
    };
    for (const auto & c : cases) {
        const SessionKind session{c.wayland_display, c.session_type};
        EXPECT_EQ(choose_input_path(session, c.offered), c.path)
            << "WAYLAND_DISPLAY=" << c.wayland_display << " XDG_SESSION_TYPE=" << c.session_type
            << " offered=" << c.offered;
    }
}

// Every line carries its facility's tag; off X11 in a Wayland session it says what still works,
// and a refusal names the desktop's reason.
TEST(InputPathTest, LogLinesNameThePathAndWhatItReaches) {
    const struct {
        Facility facility;
        bool wayland;
        InputPath path;
        const char * refusal;
        const char * line;
    } cases[] = {
        {Facility::hotkey, true, InputPath::portal, "",
         "[hotkey] Wayland session: the hot key comes from the desktop's global shortcuts portal"},
        {Facility::hotkey, false, InputPath::x11, "", "[hotkey] X11 session: the hot key is an X11 key grab"},
        {Facility::hotkey, true, InputPath::x11, "",
         "[hotkey] Wayland session without the desktop's global shortcuts portal: the hot key is an X11 key grab "
         "and works only while an X11 window has focus"},
        {Facility::hotkey, true, InputPath::x11, "cancelled",
         "[hotkey] Wayland session: the desktop refused the global shortcut (cancelled); the hot key is an X11 key "
         "grab and works only while an X11 window has focus"},
        {Facility::typing, true, InputPath::portal, "",
         "[inject] Wayland session: text is typed through the desktop's remote desktop portal (EI) and the "
         "clipboard is the toolkit's"},
        {Facility::typing, false, InputPath::x11, "",
         "[inject] X11 session: text is typed with XTest and pasted through the X11 clipboard"},
        {Facility::typing, true, InputPath::x11, "",
         "[inject] Wayland session without the desktop's remote desktop portal: typing and pasting reach only X11 "
         "windows"},
        {Facility::typing, true, InputPath::x11, "no keyboard",
         "[inject] Wayland session: the desktop refused remote input (no keyboard); typing and pasting reach only "
         "X11 windows"},
        {Facility::hold_keys, true, InputPath::x11, "",
         "[modkey] Wayland session: the desktop has no interface for the hold keys; they work only while an X11 "
         "window has focus"},
        {Facility::hold_keys, false, InputPath::x11, "",
         "[modkey] X11 session: the hold keys are read from XInput 2 raw key events"},
    };
    for (const auto & c : cases) EXPECT_EQ(path_log_line(c.facility, c.wayland, c.path, c.refusal), c.line);
}

}  // namespace
}  // namespace quorvel::session
