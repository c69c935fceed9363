// Which pixels of a window's surface are opaque, kept as a mask and read as rectangles: a window
// cut to exactly those pixels looks the same on a desktop that does not composite as its
// see-through surface does on one that does, less the partly transparent edge pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/bar_placement.h"

namespace quorvel {

class OpaqueMask {
  public:
    OpaqueMask(int32_t width, int32_t height);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

    // Marks the pixels of `area` (clipped to the mask) opaque or not from a premultiplied ARGB
    // image of that area (32 bits a pixel, native byte order, `stride` bytes a row): opaque
    // means alpha 255.
    void read(const ScreenRect & area, const uint8_t * argb, int32_t stride);

    // The opaque pixels as rectangles, top to bottom and left to right: each run of opaque
    // pixels in a row, one rectangle for the rows below it with the same runs.
    std::vector<ScreenRect> rectangles() const;

  private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> opaque_;  // row by row, 1 for opaque
};

}  // namespace quorvel
