// Xlib and the extensions the X11 adapters use. Xlib defines `Status` as a macro, which would
// rename the application's own Status type, so it is dropped once the X headers are read.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
