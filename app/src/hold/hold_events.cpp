/*
 * Builds the payloads of the two hold events and sends them; the result of sending is discarded,
 * so it cannot stop a hold.
 */
#include "hold/hold_events.h"

namespace quorvel {

void emit_hold_started(Shell & shell) {
    Json payload = Json::object();
    payload["at_ms"] = 0;
    (void)shell.emit_event("hold-started", payload);
}

// Both pointers are read only while the payload is built, so callers may pass their locals.
void emit_hold_ended(Shell & shell, uint64_t held_ms, bool too_short, const InjectReport * report,
                     const std::string * text) {
    Json payload = Json::object();
    payload["held_ms"] = held_ms;
    payload["too_short"] = too_short;
    payload["report"] = report ? write_inject_report(*report) : Json(nullptr);
    if (text) payload["text"] = *text;
    (void)shell.emit_event("hold-ended", payload);
}

}  // namespace quorvel
