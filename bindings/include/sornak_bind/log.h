// Where the engine's log lines go. The engine keeps one log for the whole process, so these
// settings hold for every model and session.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "sornak_bind/error.h"

namespace sornak_bind {

enum class LogLevel { Info = 1, Warning = 2, Error = 3, Debug = 4 };

using LogHandler = std::function<void(LogLevel level, std::string_view text)>;

// Sends every later engine line to `handler`, on whichever thread logs it (also while this call
// runs); an empty handler gives the lines back to standard error. A handler that throws loses
// that line only.
std::optional<Error> set_log_handler(LogHandler handler);

// Drops every later engine line.
std::optional<Error> mute_log();

}  // namespace sornak_bind
