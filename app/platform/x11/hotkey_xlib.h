// Xlib and its extensions for the key adapters' own sources. Xlib defines `Status` as a macro,
// which would rename the application's result type, so it is taken back here.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#undef Status
