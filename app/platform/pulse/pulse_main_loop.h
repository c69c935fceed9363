// A PulseAudio threaded main loop: its own thread runs every callback with the loop's lock held;
// other threads take the lock and wait for a callback to signal.
#pragma once

#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <memory>

#include "util/result.h"

namespace quorvel {

class PulseMainLoop {
  public:
    // Starts the loop's thread.
    static Result<std::shared_ptr<PulseMainLoop>> start();
    // Stops and joins the loop's thread; must not be called from it.
    ~PulseMainLoop();
    PulseMainLoop(const PulseMainLoop &) = delete;
    PulseMainLoop & operator=(const PulseMainLoop &) = delete;

    pa_mainloop_api * api() { return pa_threaded_mainloop_get_api(loop_); }
    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    // With the lock held: releases it until a callback signals.
    void wait() { pa_threaded_mainloop_wait(loop_); }
    // From a callback: wakes every waiting thread.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // A callback that only wakes the waiters; `userdata` is the PulseMainLoop.
    static void signal_cb(void * userdata) { static_cast<PulseMainLoop *>(userdata)->signal(); }

    // With the lock held: waits until the operation is done or cancelled, then releases it.
    void wait_for(pa_operation * operation);

  private:
    explicit PulseMainLoop(pa_threaded_mainloop * loop) : loop_(loop) {}
    pa_threaded_mainloop * loop_;
};

class PulseLock {
  public:
    explicit PulseLock(PulseMainLoop & loop) : loop_(loop) { loop_.lock(); }
    ~PulseLock() { loop_.unlock(); }
    PulseLock(const PulseLock &) = delete;
    PulseLock & operator=(const PulseLock &) = delete;

  private:
    PulseMainLoop & loop_;
};

}  // namespace quorvel
