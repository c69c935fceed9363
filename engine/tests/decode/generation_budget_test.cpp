// The output bound of the autoregressive decoders and the window their caches are made for.
#include "decode/generation_budget.h"

#include <gtest/gtest.h>

#include <climits>

namespace sornak {
namespace {

// Twelve tokens per second of audio, raised to the minimum, then capped by the room and kept at 0
// or more. 413 frames of 80 ms are 33.04 s, or 396.48 tokens, cut to 396. With a frame length of 0
// the frame count itself is the figure.
TEST(GenerationBudgetTest, TwelveTokensPerSecondWithinTheMinimumAndTheRoom) {
    struct Case {
        const char * what;
        double ms_per_frame;
        int t_enc;
        int32_t minimum, room, budget;
    };
    const Case cases[] = {
        {"10 s: the minimum", 80.0, 125, 256, 8000, 256},
        {"60 s", 80.0, 750, 256, 8000, 720},
        {"100 s", 80.0, 1250, 256, 8000, 1200},
        {"truncated, not rounded", 80.0, 413, 256, 8000, 396},
        {"the room caps it", 80.0, 1250, 256, 900, 900},
        {"the room caps the minimum too", 80.0, 10, 256, 100, 100},
        {"no room: never negative", 80.0, 10, 256, -5, 0},
        {"no frames", 80.0, 0, 256, 8000, 256},
        {"unknown frame length: the frame count", 0.0, 700, 256, 8000, 700},
        {"a huge figure stops at INT_MAX", 1e9, INT_MAX, 0, INT_MAX, INT_MAX},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(generation_budget(c.ms_per_frame, c.t_enc, c.minimum, c.room), c.budget);
    }
}

// The first argument is the number of positions needed: 764 + 720 = 1484 passes 1024 and gets
// 2048. The cap wins over both the need and the starting size, so 5000 gets 4500 and 100 gets 600.
TEST(GenerationBudgetTest, TheWindowDoublesFrom1024UpToTheCap) {
    EXPECT_EQ(decode_window(140 + 256, 8192), 1024);
    EXPECT_EQ(decode_window(1024, 8192), 1024);
    EXPECT_EQ(decode_window(764 + 720, 8192), 2048);
    EXPECT_EQ(decode_window(1292 + 1200, 8192), 4096);
    EXPECT_EQ(decode_window(5000, 4500), 4500);
    EXPECT_EQ(decode_window(100, 600), 600);
}

}  // namespace
}  // namespace sornak
