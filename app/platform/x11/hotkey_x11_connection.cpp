/*
 * Opens display connections, files X errors by connection and runs a thread that serves a
 * connection's events. One process-wide error handler finds the failing connection in a
 * mutex-guarded list of live traps and stores the error's text there for sync_and_take to collect.
 * The pump's thread alternates between the caller's handler and a poll on the X socket and a pipe:
 * a byte in the pipe means look again, its closing means stop.
 */
#include "hotkey_x11_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quorvel::x11 {

Result<KeyConnection> open_key_connection() {
    KeyConnection display(XOpenDisplay(nullptr));
    if (!display) {
        const char * name = std::getenv("DISPLAY");
        return Error{std::string("cannot open display ") + (name ? name : "(DISPLAY is not set)")};
    }
    return display;
}

namespace {

std::mutex g_traps_mutex;
std::vector<XErrorTrap *> g_traps;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

}  // namespace

int on_x_error(Display * display, XErrorEvent * event) {
    {
        std::lock_guard lock(g_traps_mutex);
        for (XErrorTrap * trap : g_traps) {
            if (trap->display_ != display) continue;
            // The first error stays until it is taken: if two of four grabs are refused, only the
            // first refusal's text is kept.
            if (!trap->error_) {
                char text[256] = {};
                XGetErrorText(display, event->error_code, text, sizeof text);
                trap->error_ = text;
            }
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

XErrorTrap::XErrorTrap(Display * display) : display_(display) {
    std::lock_guard lock(g_traps_mutex);
    // Installed once and never taken back: a handler set after ours may be chaining to it.
    if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_handler_installed = true;
    }
    g_traps.push_back(this);
}

XErrorTrap::~XErrorTrap() {
    std::lock_guard lock(g_traps_mutex);
    g_traps.erase(std::remove(g_traps.begin(), g_traps.end(), this), g_traps.end());
}

std::optional<std::string> XErrorTrap::sync_and_take() {
    // Comes before the lock, because an error arriving during XSync runs on_x_error on this
    // thread, which takes the same non-recursive mutex.
    XSync(display_, False);
    std::lock_guard lock(g_traps_mutex);
    return std::exchange(error_, std::nullopt);
}

XEventPump::XEventPump(Display * display, std::function<void()> handle_pending)
    : handle_pending_(std::move(handle_pending)) {
    int fds[2];
    // Non-blocking, so wake() cannot stall on a full pipe; the byte it then drops is no loss, as
    // the unread ones already wake the thread.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    try {
        thread_ = std::thread([this, fd = ConnectionNumber(display)] { run(fd); });
    } catch (...) {
        close(wake_read_);
        close(wake_write_);
        throw;
    }
}

XEventPump::~XEventPump() {
    close(wake_write_);  // the reader sees the end of the pipe and stops
    thread_.join();
    // Closed only after the join, since the thread polls this descriptor until it ends.
    close(wake_read_);
}

Status start_event_pump(std::optional<XEventPump> & pump, Display * display, std::function<void()> handle_pending) {
    try {
        pump.emplace(display, std::move(handle_pending));
    } catch (const std::system_error & e) {
        return Error{e.what()};
    }
    return {};
}

void XEventPump::wake() { (void)!write(wake_write_, "w", 1); }

void XEventPump::run(int display_fd) {
    for (;;) {
        // Runs before each poll, since events already in Xlib's queue leave the socket silent.
        handle_pending_();
        pollfd fds[2] = {{display_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) {
            char buffer[64];
            // Zero means the write end was closed; otherwise up to 64 waiting wakes merge into one
            // pass.
            if (read(wake_read_, buffer, sizeof buffer) == 0) return;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // The server went away; Xlib's I/O error handler decides what the program does.
            handle_pending_();
            return;
        }
    }
}

}  // namespace quorvel::x11
