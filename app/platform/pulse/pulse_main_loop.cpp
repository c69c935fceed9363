/*
 * Starts and ends the loop's thread, and lets another thread wait for one server request to
 * finish.
 */
#include "pulse_main_loop.h"

namespace quorvel {

Result<std::shared_ptr<PulseMainLoop>> PulseMainLoop::start() {
    pa_threaded_mainloop * loop = pa_threaded_mainloop_new();
    if (!loop) return Error{"could not create the sound server loop"};
    // Owned before it starts, so a failed start still frees the loop.
    std::shared_ptr<PulseMainLoop> owner(new PulseMainLoop(loop));
    pa_threaded_mainloop_set_name(loop, "quorvel-pulse");
    if (pa_threaded_mainloop_start(loop) < 0) return Error{"could not start the sound server loop"};
    return owner;
}

PulseMainLoop::~PulseMainLoop() {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void PulseMainLoop::wait_for(pa_operation * operation) {
    if (!operation) return;
    // The lock is held from here to the wait, so the operation cannot finish unnoticed in between.
    pa_operation_set_state_callback(
        operation, [](pa_operation *, void * self) { signal_cb(self); }, this);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
}

}  // namespace quorvel
