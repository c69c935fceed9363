#include "capture/bar_level.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quorvel {

Json bar_level_payload(float level) {
    // The JSON writer prints doubles; going through the float's own shortest text keeps 0.1f from
    // becoming 0.10000000149011612.
    char text[32] = {};
    auto [end, ec] = std::to_chars(text, text + sizeof text - 1, level);
    const double shortest = ec == std::errc{} ? std::strtod(std::string(text, end).c_str(), nullptr) : level;
    Json payload = Json::object();
    payload["level"] = shortest;
    return payload;
}

void emit_bar_level(BarEventTarget & target, float level) {
    (void)target.emit_to_bar("bar-level", bar_level_payload(level));
}

}  // namespace quorvel
