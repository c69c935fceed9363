// Connections of the injection adapters to the X server. Each thread that talks to the server
// opens its own; errors on them (a paste target's window that vanished) never end the program.
#pragma once

#include "xlib.h"

#include <chrono>
#include <cstddef>
#include <memory>

#include "util/result.h"

namespace quorvel::x11 {

struct DisplayCloser {
    void operator()(Display * display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to $DISPLAY, or the reason it cannot be made.
Result<DisplayPtr> open_display();

// The most data one property change can carry on this connection.
size_t max_property_bytes(Display * display);

// Waits until an event of `type` for `window` arrives, at most `limit`; false on time-out.
bool wait_event(Display * display, Window window, int type, XEvent & event, std::chrono::milliseconds limit);

}  // namespace quorvel::x11
