// The host inputs of the language-model prompt graphs: the shared positions and causal mask, and
// the padded slots of a batched prefill with audio rows at their prompt positions.
#include "decode/lm_prompt_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sornak {
namespace {

TEST(LmPromptInputs, PositionsAndCausalMask) {
    EXPECT_EQ(prompt_positions(4), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(prompt_positions(0).empty());
    const std::vector<ggml_fp16_t> m = prompt_causal_mask(3);
    ASSERT_EQ(m.size(), 9u);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(ggml_fp16_to_fp32(m[static_cast<size_t>(r * 3 + c)]), c <= r ? 0.0f : -INFINITY) << r << c;
}

// Three sequences over T = 4 slots of width 2: one with two audio rows at positions 1 and 3 (not a
// run: time markers may stand between), one left out, one prompt longer than T (cut, its audio
// position past T dropped).
TEST(LmPromptInputs, BatchedPrefillSlots) {
    const std::vector<int32_t> a = {5, 6, 7, 8}, c = {1, 2, 3, 4, 9};
    const std::vector<float> audio_a = {0.5f, 0.6f, 0.7f, 0.8f}, audio_c = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<int64_t> at_a = {1, 3}, at_c = {0, 4};
    const BatchedPrefillInputs in =
        batched_prefill_inputs(2, 4, {{&a, audio_a.data(), &at_a}, {}, {&c, audio_c.data(), &at_c}});
    EXPECT_EQ(in.ids, (std::vector<int32_t>{5, 6, 7, 8, 0, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(in.keep_mask, (std::vector<float>{1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1}));
    const std::vector<float> dense = {0, 0, 0.5f, 0.6f, 0,    0,    0.7f, 0.8f, 0, 0, 0, 0,
                                      0, 0, 0,    0,    1.0f, 2.0f, 0,    0,    0, 0, 0, 0};
    EXPECT_EQ(in.audio_dense, dense);
    EXPECT_EQ(in.kv_idx, (std::vector<int64_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(in.last_idx, (std::vector<int32_t>{3, 0, 3}));
    EXPECT_EQ(in.positions, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(in.mask.size(), 16u);
}

}  // namespace
}  // namespace sornak
