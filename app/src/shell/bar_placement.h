// Where the bar window goes at start: centred in the primary monitor's work area, its bottom edge
// 72 logical pixels above the work area's bottom. Physical pixels, origin at the top left.
#pragma once

#include <cstdint>

namespace quorvel {

struct ScreenRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ScreenRect &) const = default;
};

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ScreenPoint &) const = default;
};

// The bar's top-left corner for a work area, the monitor's scale factor and the bar's outer size.
// A bar wider or taller than the room it has sits at the work area's left or top edge.
ScreenPoint bar_position(const ScreenRect & work_area, double scale, int32_t bar_width, int32_t bar_height);

}  // namespace quorvel
