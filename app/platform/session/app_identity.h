// The program's name towards the desktop in a Wayland session. A program started from a terminal
// has no app id, and the desktop portal refuses such callers some interfaces (global shortcuts);
// so the program installs its desktop entry and registers its app id with the portal, which takes
// it only before the connection's first portal call. Under a launcher that gave it an app id
// already (a desktop's scope, a sandbox) the portal keeps that one, and so does the program.
#pragma once

#include "input_path.h"

namespace quorvel::session {

// In a Wayland session, before any other portal call of the process: places the desktop entry and
// registers the app id on the shared session-bus connection, logging what came of it. Nothing in
// an X11 session.
void identify_to_desktop(const SessionKind & session);

}  // namespace quorvel::session
