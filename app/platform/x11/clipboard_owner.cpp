/*
 * Keeps content on the X11 clipboard from a thread of its own: the X server stores no clipboard
 * data, so the owner has to answer each program that pastes. offer starts the thread on first use,
 * leaves the content under the mutex, wakes the thread through a pipe and waits for its answer.
 * The thread claims the selection, serves requests and counts deliveries, which wait_fetched
 * watches. Once the thread runs, it alone uses the display connection until it is joined.
 */
#include "clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inject_display.h"

namespace quorvel::x11 {
namespace {

// Bytes per item as Xlib wants them in memory: format 32 data is an array of long, so with an
// 8-byte long, 16 bytes are 2 items, not 4. Formats other than 8, 16 and 32 are not expected; one
// below 8 would give 0, and serve divides by this.
size_t item_unit(int format) { return format == 32 ? sizeof(long) : static_cast<size_t>(format / 8); }

}  // namespace

struct ClipboardOwner::Server {
    DisplayPtr display;
    Window window = None;
    Atom clipboard = None;
    Atom targets = None;
    int wake[2] = {-1, -1};
    size_t max_bytes = 0;

    // Handed over by offer() under the owner's mutex.
    std::optional<ClipboardContent> request;
    // Each offer takes the next number, and the thread copies it to `answered` when done, which
    // tells a caller that the answer is not an older one.
    std::uint64_t requested = 0, answered = 0;
    Status answer;
    bool stop = false;

    // Touched by the serving thread only.
    struct Served {
        Atom target, type;
        int format;
        std::string data;
    };
    std::vector<Served> content;

    // The window goes here, while the connection is still open; the display member is released
    // after this body.
    ~Server() {
        if (wake[0] >= 0) close(wake[0]);
        if (wake[1] >= 0) close(wake[1]);
        if (display && window != None) XDestroyWindow(display.get(), window);
    }

    Status take(const ClipboardContent & offered) {
        Display * d = display.get();
        // Built aside, so that an item over the limit leaves the content served until now in
        // place.
        std::vector<Served> next;
        for (const ClipboardItem & item : offered) {
            if (item.data.size() > max_bytes) return Error{"the content is too large for the clipboard"};
            next.push_back({XInternAtom(d, item.target.c_str(), False), XInternAtom(d, item.type.c_str(), False),
                            item.format, item.data});
        }
        content = std::move(next);
        XSetSelectionOwner(d, clipboard, window, CurrentTime);
        // XSetSelectionOwner returns no verdict, so the owner is asked for to learn whether the
        // claim held.
        if (XGetSelectionOwner(d, clipboard) != window) {
            content.clear();
            return Error{"another program kept the clipboard"};
        }
        return {};
    }

    // Answers one request; true when it delivered a form of the content.
    bool serve(const XSelectionRequestEvent & request_event) {
        Display * d = display.get();
        // Old clients may send no property; the ICCCM convention is then to store the data under
        // the target's name.
        Atom property = request_event.property != None ? request_event.property : request_event.target;
        bool delivered = false;
        if (request_event.selection == clipboard && !content.empty()) {
            // The list of forms does not count as a delivery: a program that only asks what is on
            // offer must not end wait_fetched.
            if (request_event.target == targets) {
                std::vector<Atom> list{targets};
                for (const Served & item : content) list.push_back(item.target);
                XChangeProperty(d, request_event.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char *>(list.data()), static_cast<int>(list.size()));
            } else {
                const Served * found = nullptr;
                for (const Served & item : content) {
                    // The search runs to the end, so of two items with the same target the later
                    // one is served.
                    if (item.target == request_event.target) found = &item;
                }
                if (found) {
                    XChangeProperty(d, request_event.requestor, property, found->type, found->format, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(found->data.data()),
                                    static_cast<int>(found->data.size() / item_unit(found->format)));
                    delivered = true;
                } else {
                    property = None;
                }
            }
        } else {
            property = None;
        }
        // Sent for refusals too, with None as the property; without it the requestor would go on
        // waiting for an answer.
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = request_event.requestor;
        reply.xselection.selection = request_event.selection;
        reply.xselection.target = request_event.target;
        reply.xselection.property = property;
        reply.xselection.time = request_event.time;
        XSendEvent(d, request_event.requestor, False, NoEventMask, &reply);
        XFlush(d);
        return delivered;
    }
};

ClipboardOwner::ClipboardOwner() = default;

ClipboardOwner::~ClipboardOwner() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set before the byte is written, so the woken thread finds it; the join then keeps the
        // server alive until the thread has left.
        server_->stop = true;
    }
    char byte = 0;
    (void)!write(server_->wake[1], &byte, 1);
    thread_.join();
}

Status ClipboardOwner::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return {};
    auto display = open_display();
    if (!display) return Error{display.error()};
    auto server = std::make_unique<Server>();
    server->display = std::move(*display);
    Display * d = server->display.get();
    // Non-blocking on both ends: the drain loop ends once the pipe is empty, and a write to a full
    // pipe returns at once, harmless because a wake is then already pending.
    if (pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    server->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    server->clipboard = XInternAtom(d, "CLIPBOARD", False);
    server->targets = XInternAtom(d, "TARGETS", False);
    server->max_bytes = max_property_bytes(d);
    XSync(d, False);
    // Has to come before the thread starts, since the thread reads `server_` first thing.
    server_ = std::move(server);
    thread_ = std::thread([this] {
        Server & s = *server_;
        Display * d = s.display.get();
        for (;;) {
            std::optional<ClipboardContent> request;
            std::uint64_t id = 0;
            {
                std::lock_guard guard(mutex_);
                if (s.stop) return;
                if (s.request) {
                    request = std::move(s.request);
                    // Moving out of an optional leaves it engaged, so without the reset the same
                    // request would be taken again.
                    s.request.reset();
                    id = s.requested;
                }
            }
            if (request) {
                // Done without the mutex, since claiming the selection waits for the X server.
                Status taken = s.take(*request);
                std::lock_guard guard(mutex_);
                s.answer = taken;
                s.answered = id;
                // Sets the mark for wait_fetched: with 3 deliveries so far, only a fourth one
                // counts for this content.
                fetches_seen_ = fetches_;
                changed_.notify_all();
            }
            // Must run before the poll: Xlib may have read events into its own queue during take's
            // round trip, and poll sees only the socket, so they could wait there unanswered.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionRequest) {
                    if (s.serve(event.xselectionrequest)) {
                        std::lock_guard guard(mutex_);
                        ++fetches_;
                        changed_.notify_all();
                    }
                } else if (event.type == SelectionClear && event.xselectionclear.selection == s.clipboard) {
                    // Another program owns the clipboard now, so the old content is let go.
                    s.content.clear();
                }
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
            poll(fds, 2, -1);
            char drain[64];
            // Several wakes fold into one pass. None is lost, as the request or stop flag is set
            // before its byte is written and is looked at again after this.
            while (read(s.wake[0], drain, sizeof drain) > 0) {
            }
        }
    });
    return {};
}

Status ClipboardOwner::offer(ClipboardContent content) {
    if (Status started = start(); !started) return started;
    std::unique_lock lock(mutex_);
    std::uint64_t id = ++server_->requested;
    server_->request = std::move(content);
    char byte = 0;
    (void)!write(server_->wake[1], &byte, 1);
    // The wait releases the mutex, which the thread needs to take the request. If a second offer
    // replaces a first one not yet taken, say 5 after 4, the answer to 5 releases both callers.
    changed_.wait(lock, [&] { return server_->answered >= id; });
    return server_->answer;
}

bool ClipboardOwner::wait_fetched(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns at once if a delivery has already happened since the last offer, and false when the
    // limit passes without one.
    return changed_.wait_for(lock, limit, [&] { return fetches_ > fetches_seen_; });
}

// The same bytes under two names, as some programs ask for the X11 target and others for the MIME
// type; no terminating zero is included.
ClipboardContent text_content(std::string_view text) {
    return {{"UTF8_STRING", "UTF8_STRING", 8, std::string(text)},
            {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, std::string(text)}};
}

}  // namespace quorvel::x11
