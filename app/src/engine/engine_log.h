// The engine's log lines in the app's own log, tagged "[sornak]". Debug lines (each run's buffer
// sizes and timings) appear only when QUORVEL_ENGINE_DEBUG is set to a value not starting with
// '0'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sornak_bind/log.h"

namespace quorvel {

// The app's line for an engine line, or nothing for a debug line while `debug` is off.
std::optional<std::string> engine_log_line(sornak_bind::LogLevel level, std::string_view text, bool debug);

// Routes the engine's lines into the app's log for the rest of the process. The first call
// decides, reading QUORVEL_ENGINE_DEBUG; later calls do nothing.
void route_engine_log();

}  // namespace quorvel
