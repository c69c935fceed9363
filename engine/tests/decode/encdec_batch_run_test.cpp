#include "decode/encdec_batch_run.h"
#include "decode/encdec_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace sornak {
namespace {

BatchUtterance encoded(std::vector<float> enc, int t_enc) {
    BatchUtterance u;
    u.ok = true;
    u.enc = std::move(enc);
    u.t_enc = t_enc;
    return u;
}

// Each encoder output sits at the start of its own slot; a left-out utterance gets zeros and
// one open frame, so no mask row is all closed.
TEST(EncDecBatchRun, PacksEachOutputIntoItsSlotAndOpensItsFrames) {
    const size_t d = 2;
    const int t_max = 3;
    std::vector<BatchUtterance> u = {encoded({1, 2, 3, 4}, 2), BatchUtterance{}, encoded({5, 6, 7, 8, 9, 10}, 3)};
    std::vector<float> host;
    std::vector<ggml_fp16_t> mask;
    pack_cross_batch(u, t_max, d, &host, &mask);
    const std::vector<float> want_host = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(host, want_host);
    const std::vector<bool> open = {true, true, false, true, false, false, true, true, true};
    ASSERT_EQ(mask.size(), open.size());
    for (size_t i = 0; i < mask.size(); ++i)
        EXPECT_EQ(ggml_fp16_to_fp32(mask[i]) == 0.0f, open[i]) << "mask element " << i;
    EXPECT_EQ(active_utterances(u), (std::vector<uint8_t>{1, 0, 1}));
}

TEST(EncDecBatchRun, StatusOfEachOutcome) {
    EXPECT_EQ(decode_outcome_status(kDecodeFinished), SORNAK_STATUS_OK);
    EXPECT_EQ(decode_outcome_status(kDecodeTruncated), SORNAK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(decode_outcome_status(kDecodeRepeating), SORNAK_STATUS_OUTPUT_REPETITION);
}

}  // namespace
}  // namespace sornak
