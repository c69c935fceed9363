/*
 * Checks how an OpaqueMask turns the alpha of painted pixels into rectangles. Images are drawn as
 * text, converted to padded 32-bit pixels by image() and passed to read(), which updates one area
 * of the mask. rectangles() then lists the opaque runs from top to bottom and left to right, with
 * neighbouring rows of identical runs joined.
 */
#include "shell/opaque_mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// A premultiplied ARGB image drawn as text, one string a row: '#' opaque, '+' nearly (alpha
// 254), '.' transparent.
struct Image {
    int32_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bytes;
};

// The first row sets the width, so the other rows must be at least as long.
Image image(const std::vector<std::string> & rows) {
    Image im;
    im.height = static_cast<int32_t>(rows.size());
    im.width = im.height ? static_cast<int32_t>(rows[0].size()) : 0;
    im.stride = im.width * 4 + 8;  // rows padded, as image surfaces may be
    // The filler exposes a reader that steps by width * 4 instead of the stride: with 4 columns,
    // row 1 starts at byte 24, not 16.
    im.bytes.assign(static_cast<size_t>(im.stride) * im.height, 0xAB);
    for (int32_t y = 0; y < im.height; ++y) {
        for (int32_t x = 0; x < im.width; ++x) {
            const char c = rows[y][x];
            const uint32_t pixel = c == '#' ? 0xFFFFFFFFu : c == '+' ? 0xFEFEFEFEu : 0x00000000u;
            std::memcpy(&im.bytes[static_cast<size_t>(y) * im.stride + x * 4], &pixel, 4);
        }
    }
    return im;
}

OpaqueMask mask_of(const std::vector<std::string> & rows) {
    // The image is gone once this returns, so the mask may not depend on its bytes after read().
    const Image im = image(rows);
    OpaqueMask mask(im.width, im.height);
    mask.read({0, 0, im.width, im.height}, im.bytes.data(), im.stride);
    return mask;
}

using Rects = std::vector<ScreenRect>;

TEST(OpaqueMask, ReadsOpaquePixelsAsRowRunsMergedDownwards) {
    const struct {
        const char * what;
        std::vector<std::string> rows;
        Rects expected;
    } cases[] = {
        {"nothing opaque", {"....", "...."}, {}},
        {"everything opaque", {"####", "####"}, {{0, 0, 4, 2}}},
        {"a rounded pill",
         {"..####..", ".######.", "########", "########", ".######.", "..####.."},
         {{2, 0, 4, 1}, {1, 1, 6, 1}, {0, 2, 8, 2}, {1, 4, 6, 1}, {2, 5, 4, 1}}},
        {"nearly opaque edge pixels are left out",
         {"+##+", "####", "+##+"},
         {{1, 0, 2, 1}, {0, 1, 4, 1}, {1, 2, 2, 1}}},
        {"two runs in a row, merged as a pair",
         {"##..##", "##..##", "######"},
         {{0, 0, 2, 2}, {4, 0, 2, 2}, {0, 2, 6, 1}}},
        {"rows of the same runs apart are not merged", {"##..", "....", "##.."}, {{0, 0, 2, 1}, {0, 2, 2, 1}}},
    };
    for (const auto & c : cases) EXPECT_EQ(mask_of(c.rows).rectangles(), c.expected) << c.what;
}

TEST(OpaqueMask, APaintedAreaChangesOnlyItsOwnPixels) {
    OpaqueMask mask = mask_of({"......", ".####.", "......"});
    // The middle of the pill repainted transparent; the area reaches past the mask's right edge.
    const Image hole = image({"....", "...."});
    // Covers columns 3 to 6 of rows 1 and 2, column 6 being outside the mask. Columns 3 and 4 of
    // the pill turn transparent, which leaves 1 and 2.
    mask.read({3, 1, 4, 2}, hole.bytes.data(), hole.stride);
    EXPECT_EQ(mask.rectangles(), (Rects{{1, 1, 2, 1}}));

    const Image filled = image({"###", "###"});
    mask.read({-1, -1, 3, 2}, filled.bytes.data(), filled.stride);  // clipped at the top left
    // Only columns 0 and 1 of row 0 were inside the area. The runs of rows 0 and 1 start at
    // different columns, so they stay apart.
    EXPECT_EQ(mask.rectangles(), (Rects{{0, 0, 2, 1}, {1, 1, 2, 1}}));
}

}  // namespace
}  // namespace quorvel
