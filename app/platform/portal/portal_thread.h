// A thread with a main context of its own, where one conversation with the desktop portal runs:
// its D-Bus signals are delivered there, its waits for the desktop's answers block only it, and
// libraries that are not thread-safe (libei) are called only there.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "util/result.h"

namespace quorvel::portal {

class PortalThread {
  public:
    PortalThread() = default;
    // Stops the thread: a wait for the desktop in progress returns, pending work is dropped.
    ~PortalThread();
    PortalThread(const PortalThread &) = delete;
    PortalThread & operator=(const PortalThread &) = delete;

    // Starts the thread with `body` as its first work; fails when it cannot start.
    Status start(std::function<void()> body);

    // Runs `work` on the thread and returns when it is done (at once when called there).
    void run(const std::function<void()> & work);
    // Runs `work` on the thread later.
    void post(std::function<void()> work);

    // The thread's context; waits there turn it until their condition holds or the thread stops.
    GMainContext * context() const { return context_; }
    bool stopping() const { return stop_.load(); }
    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Turns the context until `done` holds, the thread stops, or `limit_ms` passes (negative: no
    // limit); answers whether `done` holds.
    bool wait(const std::function<bool()> & done, int limit_ms = -1);

  private:
    GMainContext * context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvel::portal
