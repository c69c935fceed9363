// The encoder's host-side inputs: valid lengths, prompt ids and one-hots, speaker masks, the
// positional table and the window masks (checked here against their definitions; the numpy
// forward pass checks them in use).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fastconformer/attention_inputs.h"
#include "fastconformer/encoder_inputs.h"

namespace sornak::test {
namespace {

using fastconformer::EncoderHparams;

// The same 16000 samples and 101 mel frames go through three settings. The expected lengths fit n
// -> (n - 1) / 2 + 1 per halving stage, and n / 2 + 1 once the chunked-limited style is set, so an
// off-by-one in the padding offset shows up in one of them.
TEST(EncoderInputsTest, SubsampledLengths) {
    EncoderHparams hp;
    hp.hop_length = 160;
    // With masking on, the mel length comes from the audio, 16000 / 160 = 100, and not from the
    // 101 frames passed in. The stages then give 99 / 2 + 1 = 50, 49 / 2 + 1 = 25 and 24 / 2 + 1 =
    // 13.
    hp.length_masking = true;
    auto l = fastconformer::subsampled_lengths(hp, 16000, 101);
    EXPECT_EQ(l.mel, 100);
    EXPECT_EQ(l.s1, 50);
    EXPECT_EQ(l.s2, 25);
    EXPECT_EQ(l.s3, 13);
    // With masking off the 101 frames count in full: 51, 26, then 25 / 2 + 1 = 13. The last stage
    // equals the masked result, so the mel length is what tells the two settings apart here.
    hp.length_masking = false;
    l = fastconformer::subsampled_lengths(hp, 16000, 101);
    EXPECT_EQ(l.mel, 101);
    EXPECT_EQ(l.s3, 13);
    hp.att_context_style = fastconformer::kAttChunkedLimited;  // no offset: (n - 0) / 2 + 1
    // Starting from 101 again, 101 / 2 + 1 = 51, 51 / 2 + 1 = 26 and 26 / 2 + 1 = 14. The missing
    // offset changes the result at the third stage, where 26 is even.
    l = fastconformer::subsampled_lengths(hp, 16000, 101);
    EXPECT_EQ(l.s1, 51);
    EXPECT_EQ(l.s2, 26);
    EXPECT_EQ(l.s3, 14);
}

TEST(EncoderInputsTest, PromptIndexAndOneHot) {
    EncoderHparams hp;
    EXPECT_EQ(fastconformer::prompt_index(hp, "en"), -1);  // no prompt
    hp.has_prompt = true;
    hp.num_prompts = 4;
    // Locales and indices are parallel lists: "en-US" maps to id 2 and "de-DE" to id 3. The ids
    // differ from the list positions 0 and 1, so returning a position instead of the stored id
    // fails.
    hp.prompt_locales = {"en-US", "de-DE"};
    hp.prompt_indices = {2, 3};
    // A null or empty language takes the auto id, and with that at -1 falls back to 2, the id of
    // the first locale. A named language has to match a locale in full and in case: "de" and
    // "en-us" both give -1 and are not replaced by a default, even where an auto id is set.
    const struct {
        const char * language;
        int auto_id;
        int want;
    } cases[] = {{nullptr, 1, 1}, {"", 1, 1}, {nullptr, -1, 2}, {"de-DE", 1, 3}, {"de", 1, -1}, {"en-us", -1, -1}};
    for (const auto & c : cases) {
        hp.prompt_auto_id = c.auto_id;
        EXPECT_EQ(fastconformer::prompt_index(hp, c.language), c.want) << (c.language ? c.language : "<null>");
    }
    // With no locales and no auto id there is nothing left to fall back on, so a null language
    // gives -1.
    hp.prompt_indices.clear();
    hp.prompt_locales.clear();
    hp.prompt_auto_id = -1;
    EXPECT_EQ(fastconformer::prompt_index(hp, nullptr), -1);

    std::vector<float> v;
    // Arguments after the vector are the one-hot width 3, then 2 frames, then a batch of 2. The
    // one id given, 2, also serves the second batch entry, so {0, 0, 1} appears four times.
    ASSERT_TRUE(fastconformer::build_prompt_onehot(v, 3, 2, 2, {2}));  // ids shorter than the batch
    const std::vector<float> want = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    EXPECT_EQ(v, want);
    // One frame for a batch of two, with ids 0 and 1, gives one row per batch entry in batch
    // order. The vector held 12 values before and must come back with exactly 6.
    ASSERT_TRUE(fastconformer::build_prompt_onehot(v, 3, 1, 2, {0, 1}));
    EXPECT_EQ(v, (std::vector<float>{1, 0, 0, 0, 1, 0}));
    // Valid ids for a width of 3 are 0 to 2. An id of 3 would set an element of the next row, and
    // -1 one before the start, so both calls must return false.
    EXPECT_FALSE(fastconformer::build_prompt_onehot(v, 3, 2, 1, {3}));
    EXPECT_FALSE(fastconformer::build_prompt_onehot(v, 3, 2, 1, {-1}));
}

TEST(EncoderInputsTest, SpeakerMasksAreRightAlignedAndFollowKeptFrames) {
    // With no keep list, activity is aligned to the last frame: two values for four frames leave
    // the first two at the fill value 1, and three values for two frames drop the oldest. With a
    // keep list, output i reads activity[keep[i]], so 3 and 0 pick 0.8 and 0.5, while 7 and -1 lie
    // outside the list and yield the fill value.
    const struct {
        const char * what;
        int t_pre;
        std::vector<int32_t> keep;
        std::vector<float> activity;
        std::vector<float> want;
    } cases[] = {
        {"shorter list", 4, {}, {0.2f, 0.3f}, {1, 1, 0.2f, 0.3f}},
        {"longer list", 2, {}, {0.1f, 0.2f, 0.3f}, {0.2f, 0.3f}},
        {"kept frames", 4, {3, 0, 7, -1}, {0.5f, 0.6f, 0.7f, 0.8f}, {0.8f, 0.5f, 1, 1}},
    };
    for (const auto & c : cases)
        EXPECT_EQ(fastconformer::speaker_mask_values(c.t_pre, c.keep, c.activity, 1.0f), c.want) << c.what;
}

TEST(EncoderInputsTest, PositionalTableRows) {
    std::vector<float> table, inv;
    // Width 8, five rows, first position 2: the rows stand for positions 2, 1, 0, -1 and -2, in
    // falling order. The second vector has one entry per sine and cosine pair, hence 8 / 2 = 4.
    fastconformer::fill_pos_table(table, inv, 8, 5, 2);
    ASSERT_EQ(table.size(), 40u);
    ASSERT_EQ(inv.size(), 4u);
    for (int r = 0; r < 5; ++r)
        for (int j = 0; j < 4; ++j) {
            // For j = 0 to 3 the frequency is 1, 0.1, 0.01 and 0.001. Sine sits in the even
            // columns and cosine in the odd ones, so the row for position 0 alternates 0 and 1.
            const double p = 2 - r, f = std::pow(10000.0, -2.0 * j / 8);
            EXPECT_NEAR(table[static_cast<size_t>(r * 8 + 2 * j)], std::sin(p * f), 1e-6) << r << " " << j;
            EXPECT_NEAR(table[static_cast<size_t>(r * 8 + 2 * j + 1)], std::cos(p * f), 1e-6) << r << " " << j;
        }
}

// Allowed (query, key frame) pairs of a window mask, from its layout.
std::vector<std::vector<bool>> window_pairs(const std::vector<float> & mask, int t, int u, int w, int window_left) {
    // The mask stores w slots per query, with queries grouped in chunks of u and the last chunk
    // padded to full length. For t = 11 and u = 4 that makes 3 chunks and 12 query rows, of which
    // row 11 is padding.
    std::vector<std::vector<bool>> seen(static_cast<size_t>(t), std::vector<bool>(static_cast<size_t>(t), false));
    const int n_chunks = (t + u - 1) / u;
    for (int k = 0; k < n_chunks; ++k)
        for (int j = 0; j < u; ++j) {
            const int q = k * u + j;
            const float * row = &mask[static_cast<size_t>((k * u + j) * w)];
            // One slot of a padding row stays open because a softmax over a row made up of -inf
            // alone yields NaN.
            if (q >= t) {
                // A padding query sees slot 0 only.
                EXPECT_EQ(row[0], 0.0f);
                for (int s = 1; s < w; ++s) EXPECT_TRUE(std::isinf(row[s]));
                continue;
            }
            for (int s = 0; s < w; ++s) {
                // Slots are relative to the chunk, not to the query: slot 0 is window_left frames
                // before the chunk's first frame. With u = 4 and window_left = 3, slot 0 of chunk
                // 1 is frame 1, and slot 0 of chunk 0 is frame -3, which has to be closed.
                const int f = k * u - window_left + s;
                if (row[s] == 0.0f) {
                    EXPECT_TRUE(f >= 0 && f < t) << "query " << q << " slot " << s;
                    if (f >= 0 && f < t) seen[static_cast<size_t>(q)][static_cast<size_t>(f)] = true;
                } else {
                    EXPECT_TRUE(std::isinf(row[s]) && row[s] < 0);
                }
            }
        }
    return seen;
}

TEST(EncoderInputsTest, WindowMasksOpenExactlyTheContext) {
    const int t = 11;
    std::vector<float> mask;
    // Local window: distance q - k within [-right, left].
    const int u = 4, left = 3, right = 2, w = left + right + u;
    // The window has to reach from left frames before the chunk's first query to right frames
    // after its last, hence left + right + u = 9 slots. Query 5 lies in chunk 1, whose slots cover
    // frames 1 to 9. It may see frames 2 to 7, which are slots 1 to 6.
    fastconformer::local_window_mask(mask, t, u, left, right);
    ASSERT_EQ(mask.size(), static_cast<size_t>(w * u * 3));
    auto seen = window_pairs(mask, t, u, w, left);
    for (int q = 0; q < t; ++q)
        for (int k = 0; k < t; ++k) EXPECT_EQ(seen[q][k], q - k <= left && k - q <= right) << q << " " << k;
    // Chunked window: chunks of c, n_l chunks of left context.
    const int c = 3, n_l = 2, wc = c * (n_l + 1);
    // Queries of one chunk share the same context: their whole own chunk, later frames included,
    // and up to two chunks before it. Query 10 is in chunk 3 and sees frames 3 to 10. Its window
    // also has a slot for frame 11, which is past t = 11 and stays closed.
    fastconformer::chunked_window_mask(mask, t, c, n_l);
    ASSERT_EQ(mask.size(), static_cast<size_t>(wc * c * 4));
    seen = window_pairs(mask, t, c, wc, c * n_l);
    for (int q = 0; q < t; ++q)
        for (int k = 0; k < t; ++k)
            EXPECT_EQ(seen[q][k], k < (q / c + 1) * c && k >= std::max(q / c - n_l, 0) * c) << q << " " << k;
}

TEST(EncoderInputsTest, FullChunkMask) {
    std::vector<float> mask;
    const int t = 7;
    // Pairs are frames of left and right context. The chunk size is right + 1, and left is turned
    // into whole chunks by integer division. A negative left lifts the limit on the past, a
    // negative right opens the full mask whatever left says, and {0, 0} leaves just the diagonal.
    const struct { int left, right; } cases[] = {{2, 1}, {-1, 1}, {3, -1}, {0, 0}};
    for (const auto & c : cases) {
        fastconformer::full_chunk_mask(mask, t, c.left, c.right);
        ASSERT_EQ(mask.size(), 49u);
        for (int q = 0; q < t; ++q)
            for (int k = 0; k < t; ++k) {
                bool open = true;
                if (c.right >= 0) {
                    const int size = c.right + 1, chunk = q / size;
                    // For {2, 1} the chunk size is 2 and the left context is one chunk. Query 5 is
                    // in chunk 2, so it sees frames 2 to 5. The max keeps the lower bound at 0 for
                    // the first chunks.
                    open = k < (chunk + 1) * size && (c.left < 0 || k >= std::max(chunk - c.left / size, 0) * size);
                }
                EXPECT_EQ(mask[static_cast<size_t>(q * t + k)] == 0.0f, open)
                    << "[" << c.left << ", " << c.right << "] " << q << " " << k;
            }
    }
}

}  // namespace
}  // namespace sornak::test
