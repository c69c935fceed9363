// The events the core sends to the pages, and which windows receive each.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvel {

enum class EventTarget {
    EveryWindow,  // the main window and the bar
    BarOnly,      // the window labelled "bar"
};

struct EventSpec {
    std::string_view name;
    EventTarget target;
};

inline constexpr std::array<EventSpec, 10> kEvents = {{
    {"hold-started", EventTarget::EveryWindow},
    {"hold-ended", EventTarget::EveryWindow},
    {"bar-phase", EventTarget::BarOnly},
    {"bar-level", EventTarget::BarOnly},
    {"history-changed", EventTarget::EveryWindow},
    {"stats-changed", EventTarget::EveryWindow},
    {"config-changed", EventTarget::EveryWindow},
    {"probe-step", EventTarget::EveryWindow},
    {"probe-done", EventTarget::EveryWindow},
    {"update-progress", EventTarget::EveryWindow},
}};

// Where the event goes; nothing for a name the core does not send.
constexpr std::optional<EventTarget> event_target(std::string_view name) {
    for (const EventSpec & event : kEvents) {
        if (event.name == name) return event.target;
    }
    return std::nullopt;
}

}  // namespace quorvel
