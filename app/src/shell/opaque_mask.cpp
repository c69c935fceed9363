/*
 * Keeps one byte per pixel for opacity, updated area by area through read, and condenses it into
 * rectangles on request. Pixels outside the areas read so far keep their earlier state, which is
 * not opaque at the start.
 */
#include "shell/opaque_mask.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvel {

OpaqueMask::OpaqueMask(int32_t width, int32_t height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), opaque_(static_cast<size_t>(width_) * height_) {}

void OpaqueMask::read(const ScreenRect & area, const uint8_t * argb, int32_t stride) {
    // Clipping moves the loop bounds but not the image origin: with area.x at -5, mask column 0 is
    // read from image column 5.
    const int32_t x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
    const int32_t x1 = std::min(area.x + area.width, width_), y1 = std::min(area.y + area.height, height_);
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t * row = argb + static_cast<size_t>(y - area.y) * stride;
        for (int32_t x = x0; x < x1; ++x) {
            uint32_t pixel;
            // Loading the pixel as a native 32-bit value puts alpha in the top byte on either byte
            // order, and memcpy needs no alignment.
            std::memcpy(&pixel, row + static_cast<size_t>(x - area.x) * 4, sizeof pixel);
            opaque_[static_cast<size_t>(y) * width_ + x] = (pixel >> 24) == 0xff;
        }
    }
}

std::vector<ScreenRect> OpaqueMask::rectangles() const {
    std::vector<ScreenRect> out;
    std::vector<std::pair<int32_t, int32_t>> above, runs;  // [begin, end) of each run
    size_t above_first = 0;                                // where the rows above began in `out`
    for (int32_t y = 0; y < height_; ++y) {
        runs.clear();
        const uint8_t * row = opaque_.data() + static_cast<size_t>(y) * width_;
        for (int32_t x = 0; x < width_;) {
            if (!row[x]) {
                ++x;
                continue;
            }
            const int32_t begin = x;
            while (x < width_ && row[x]) ++x;
            runs.emplace_back(begin, x);
        }
        if (!runs.empty() && runs == above) {
            // Rows 0 and 1 that both hold the run [2, 5) become one rectangle at (2, 0), 3 wide
            // and 2 high.
            for (size_t i = above_first; i < out.size(); ++i) ++out[i].height;
            continue;
        }
        above_first = out.size();
        for (const auto & [begin, end] : runs) out.push_back({begin, y, end - begin, 1});
        // An empty row is stored too, so equal runs below a gap start new rectangles instead of
        // stretching the old ones.
        above = runs;
    }
    return out;
}

}  // namespace quorvel
