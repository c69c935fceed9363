/*
 * Checks bar_position() against a table of work areas. The bar is centred across the area, 72
 * times the scale above its bottom: on the plain screen x is (1280 - 280) / 2 = 500 and y is 800 -
 * 44 - 72 = 684. Where the bar does not fit, that coordinate falls back to the area's own left or
 * top edge.
 */
#include "shell/bar_placement.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct PlacementCase {
    const char * what;
    ScreenRect area;
    double scale;
    int32_t width, height;
    ScreenPoint expected;
};

TEST(BarPlacement, CentresAboveTheBottomOfTheWorkArea) {
    // Width and height come in already scaled, so the gap alone is multiplied. The shorter area
    // would give 20 + 100 - 44 - 72 = 4, which is raised to its top, 20.
    const PlacementCase cases[] = {
        {"plain screen", {0, 0, 1280, 800}, 1.0, 280, 44, {500, 684}},
        {"odd room drops the half pixel", {0, 0, 1281, 800}, 1.0, 280, 44, {500, 684}},
        {"panel on top shifts the origin", {0, 30, 1280, 770}, 1.0, 280, 44, {500, 684}},
        {"second monitor to the right", {1920, 0, 1280, 800}, 1.0, 280, 44, {2420, 684}},
        {"monitor left of the origin", {-1280, 0, 1280, 800}, 1.0, 280, 44, {-780, 684}},
        {"scale 2 doubles the gap", {0, 0, 2560, 1600}, 2.0, 560, 88, {1000, 1600 - 88 - 144}},
        {"scale 1.5 gives 108", {0, 0, 1920, 1080}, 1.5, 420, 66, {750, 1080 - 66 - 108}},
        {"scale 1.25 truncates 90", {0, 0, 1600, 1000}, 1.25, 350, 55, {625, 1000 - 55 - 90}},
        {"narrower than the bar", {10, 0, 200, 800}, 1.0, 280, 44, {10, 684}},
        {"shorter than bar and gap", {0, 20, 1280, 100}, 1.0, 280, 44, {500, 20}},
        {"exactly bar and gap", {0, 0, 1280, 116}, 1.0, 280, 44, {500, 0}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(bar_position(c.area, c.scale, c.width, c.height), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quorvel
