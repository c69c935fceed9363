// The two events that frame a hold for the pages.
#pragma once

#include <cstdint>
#include <string>

#include "hold/injector.h"
#include "shell/shell.h"

namespace quorvel {

// "hold-started" {"at_ms": 0} to every window.
void emit_hold_started(Shell & shell);

// "hold-ended" {"held_ms", "too_short", "report" (or null), "text" (only when given)} to every
// window.
void emit_hold_ended(Shell & shell, uint64_t held_ms, bool too_short, const InjectReport * report,
                     const std::string * text);

}  // namespace quorvel
