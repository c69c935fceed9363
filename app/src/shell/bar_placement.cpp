/*
 * Computes the bar's corner: a 400 by 80 bar at scale 1.5 in a 1920 by 1040 area at the origin
 * lands at (760, 852).
 */
#include "shell/bar_placement.h"

#include <algorithm>

namespace quorvel {

namespace {
constexpr double kBottomGap = 72;  // logical pixels
}

ScreenPoint bar_position(const ScreenRect & work_area, double scale, int32_t bar_width, int32_t bar_height) {
    const auto gap = static_cast<int32_t>(kBottomGap * scale);
    return {work_area.x + std::max(work_area.width - bar_width, 0) / 2,
            work_area.y + std::max(work_area.height - bar_height - gap, 0)};
}

}  // namespace quorvel
