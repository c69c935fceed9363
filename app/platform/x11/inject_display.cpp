#include "inject_display.h"

#include <poll.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace quorvel::x11 {
namespace {

std::mutex g_mutex;
std::set<Display *> g_ours;
XErrorHandler g_previous = nullptr;

// Asynchronous errors on our own connections are expected (a requestor went away) and are seen
// through the replies that follow; those of other connections go to whoever handled them before.
int on_error(Display * display, XErrorEvent * error) {
    XErrorHandler previous;
    {
        std::lock_guard lock(g_mutex);
        if (g_ours.count(display)) return 0;
        previous = g_previous;
    }
    return previous ? previous(display, error) : 0;
}

}  // namespace

void DisplayCloser::operator()(Display * display) const {
    XCloseDisplay(display);
    std::lock_guard lock(g_mutex);
    g_ours.erase(display);
}

Result<DisplayPtr> open_display() {
    const char * name = std::getenv("DISPLAY");
    Display * display = XOpenDisplay(nullptr);
    if (!display) return Error{"cannot open the X display " + std::string(name ? name : "(DISPLAY is not set)")};
    std::lock_guard lock(g_mutex);
    g_ours.insert(display);
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous = XSetErrorHandler(on_error); });
    return DisplayPtr(display);
}

size_t max_property_bytes(Display * display) {
    long units = XExtendedMaxRequestSize(display);
    if (units == 0) units = XMaxRequestSize(display);
    // Room for the request's own header.
    return static_cast<size_t>(units) * 4 - 1024;
}

bool wait_event(Display * display, Window window, int type, XEvent & event, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (XCheckTypedWindowEvent(display, window, type, &event)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
        // Reads what arrived into the queue without blocking.
        XEventsQueued(display, QueuedAfterReading);
    }
}

}  // namespace quorvel::x11
