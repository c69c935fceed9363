/*
 * Runs every injection method in turn with a numbered sample line and emits an event after each. A
 * failed method does not stop the run: its report carries the error and the next method follows.
 */
#include "inject/probe.h"

#include <chrono>

#include "inject/inject_text.h"
#include "util/threads.h"

namespace quorvel {

std::string probe_step_text(InjectMethod method) {
    // Numbers start at 1 while the enum starts at 0, so TypeKeys gives "[2] typed per key" and the
    // sample text.
    return "[" + std::to_string(static_cast<int>(method) + 1) + "] " + std::string(inject_method_label(method)) + " " +
           std::string(kProbeText) + "\n";
}

void probe_worker(InputSystem & input, ProbeEvents & events, std::uint64_t delay_secs) {
    if (delay_secs > 0) input.sleep_for(std::chrono::seconds(delay_secs));
    for (InjectMethod method : kInjectMethods) {
        InjectReport report = inject_text(input, method, probe_step_text(method));
        Json payload = Json::object();
        payload["index"] = static_cast<int>(method) + 1;
        payload["total"] = static_cast<int>(kInjectMethods.size());
        payload["report"] = write_inject_report(report);
        events.emit("probe-step", payload);
        input.sleep_for(std::chrono::milliseconds(700));
    }
    events.emit("probe-done", Json(nullptr));
}

void spawn_probe(InputSystem & input, ProbeEvents & events, std::uint64_t delay_secs) {
    // The objects are captured by reference and the delay by value, since this call returns before
    // the worker ends.
    spawn_detached([&input, &events, delay_secs] { probe_worker(input, events, delay_secs); });
}

}  // namespace quorvel
