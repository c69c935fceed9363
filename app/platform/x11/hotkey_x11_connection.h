// What both key adapters need of a display connection of their own: opening and closing it,
// catching its X errors, and a thread that serves its events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "xlib.h"
#include "util/result.h"

namespace quorvel::x11 {

struct KeyConnectionCloser {
    void operator()(Display * display) const { XCloseDisplay(display); }
};
using KeyConnection = std::unique_ptr<Display, KeyConnectionCloser>;

// A new connection to $DISPLAY whose errors go to its XErrorTrap (injection's own connections,
// whose errors are dropped, are another kind).
Result<KeyConnection> open_key_connection();

// Keeps the X errors of one connection (which Xlib's default handler would turn into an exit);
// errors of other connections go on to the handler that was installed before.
class XErrorTrap {
  public:
    explicit XErrorTrap(Display * display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap &) = delete;
    XErrorTrap & operator=(const XErrorTrap &) = delete;

    // Waits until the server has handled every request so far, then hands back the text of the
    // first error since the last call, if any.
    std::optional<std::string> sync_and_take();

  private:
    friend int on_x_error(Display *, XErrorEvent *);
    Display * display_;
    std::optional<std::string> error_;
};

// Calls `handle_pending` on a thread of its own whenever the connection may have events, until
// it is destroyed. The handler reads every queued event (XPending loop).
class XEventPump {
  public:
    XEventPump(Display * display, std::function<void()> handle_pending);
    ~XEventPump();
    XEventPump(const XEventPump &) = delete;
    XEventPump & operator=(const XEventPump &) = delete;

    // Another thread read the connection (a sync does), so events may wait in Xlib's queue where
    // the socket no longer shows them: look again.
    void wake();

  private:
    void run(int display_fd);

    std::function<void()> handle_pending_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::thread thread_;
};

// Starts `pump` on `display`; fails with the system's reason when its thread cannot start.
Status start_event_pump(std::optional<XEventPump> & pump, Display * display, std::function<void()> handle_pending);

}  // namespace quorvel::x11
