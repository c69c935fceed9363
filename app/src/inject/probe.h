// The injection probe: one numbered line by each of the four methods into whatever has focus, so a
// user can see which methods reach a given application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "inject/inject_method.h"
#include "inject/input_system.h"
#include "util/json.h"

namespace quorvel {

inline constexpr std::string_view kProbeText = "tamsik spike ok — café 日本語 🎤";

// Where the probe reports: "probe-step" with {"index", "total", "report"} after each method and
// "probe-done" with null at the end. A failure to deliver is the sink's own business.
class ProbeEvents {
  public:
    virtual ~ProbeEvents() = default;
    virtual void emit(std::string_view name, const Json & payload) = 0;
};

// "[n] label text\n" for step n (1 to 4).
std::string probe_step_text(InjectMethod method);

// Waits `delay_secs` seconds, then injects the step text by each method in order, reporting each
// step and pausing 700 ms after it, then reports the end.
void probe_worker(InputSystem & input, ProbeEvents & events, std::uint64_t delay_secs);

// Runs probe_worker on a detached thread and returns at once; both objects must live as long as
// the process.
void spawn_probe(InputSystem & input, ProbeEvents & events, std::uint64_t delay_secs);

}  // namespace quorvel
