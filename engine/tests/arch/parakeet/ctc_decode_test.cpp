// The CTC host decoder against numpy, and on frames whose winning classes are set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/parakeet/decoder_fixture.h"
#include "arch/parakeet/decoder_reference.h"
#include "support/backend.h"
#include "support/log_capture.h"
#include "support/numpy_ref.h"

namespace sornak::parakeet {
namespace {

using test::LogCapture;

// Both sides decode the same 40 random frames with 9 classes over 12 features, and the blank is
// the last class, index 8. Two seeds give two independent heads and inputs.
TEST(CtcDecodeTest, MatchesReference) {
    const int C = 9, W = 12, T = 40;
    for (const uint32_t seed : {1u, 2u}) {
        HostDecoder dec;
        test::make_ctc_decoder(dec, C, W, test::uniform_values(static_cast<size_t>(C) * W, seed, 1.0f),
                               test::uniform_values(C, seed + 10, 1.0f));
        // Bias the blank up so that frames mix blanks, repeats and new tokens.
        dec.ctc_bias[C - 1] += 1.0f;
        const std::vector<float> enc = test::uniform_values(static_cast<size_t>(T) * W, seed + 20, 1.0f);
        LogCapture log;
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_ctc(dec, enc.data(), T, W, 0, got), SORNAK_STATUS_OK);
        // The weights and bias are read back from the decoder, not regenerated, so the raised
        // blank bias reaches numpy too. Passing the original random bias would make the two sides
        // disagree.
        const auto r = test::run_numpy(
            "outputs['r'], _ = ref.ctc(inputs['enc'], inputs['w'], inputs['b'])",
            {{"enc", {{T, W}, enc}}, {"w", {{C, W}, dec.ctc_weight}}, {"b", {{C}, dec.ctc_bias}}}, test::kDecoderRef);
        // The reference packs its result in rows of four floats. The first value is the token
        // count, and token i starts at 4 * (i + 1), so token 0 is at index 4. Its columns 0, 1 and
        // 3 are id, frame and confidence.
        const auto & packed = r.at("r").data;
        const size_t n = static_cast<size_t>(packed[0]);
        // Guards against a near-empty decode, which would pass the loop below while comparing
        // almost nothing.
        ASSERT_GT(n, 2u);
        ASSERT_EQ(got.size(), n);
        for (size_t i = 0; i < n; ++i) {
            const float * row = packed.data() + 4 * (i + 1);
            EXPECT_EQ(got[i].id, static_cast<int>(row[0])) << i;
            EXPECT_EQ(got[i].frame, static_cast<int>(row[1])) << i;
            EXPECT_EQ(got[i].duration, 1);
            EXPECT_NEAR(got[i].confidence, row[3], 1e-5f) << i;
        }
        EXPECT_TRUE(log.contains("decoder (ctc): T_enc=40  proj="));
        EXPECT_TRUE(log.contains("emitted=" + std::to_string(n)));
    }
}

// Identity head: frame t's logits are its encoder values, so each frame's winner is scripted.
HostDecoder identity_ctc(int C) {
    // Row c has a single 1 in column c, so for C = 4 the ones sit at indices 0, 5, 10 and 15. With
    // a zero bias the product returns the frame unchanged.
    std::vector<float> w(static_cast<size_t>(C) * C, 0.0f);
    for (int c = 0; c < C; ++c) w[static_cast<size_t>(c) * C + c] = 1.0f;
    HostDecoder dec;
    test::make_ctc_decoder(dec, C, C, w, std::vector<float>(C, 0.0f));
    return dec;
}

// Checks the collapse rule: a repeated winner is emitted once, at the first frame of its run, and
// a blank ends the run. In 1, 1, blank, 1 the second 1 is dropped, but the last is a new token at
// frame 3.
TEST(CtcDecodeTest, ScriptedFramesCollapse) {
    const int C = 4, blank = 3;
    const HostDecoder dec = identity_ctc(C);
    struct Case {
        std::vector<int> winners;               // per frame; -1: every logit equal
        std::vector<std::pair<int, int>> want;  // (id, frame)
    };
    const std::vector<Case> cases = {
        {{1, 1, blank, 1}, {{1, 0}, {1, 3}}},
        {{1, 1, 1}, {{1, 0}}},
        {{blank, blank}, {}},
        {{2, 0, 0, blank, blank, 2}, {{2, 0}, {0, 1}, {2, 5}}},
        {{-1, -1, blank, -1}, {{0, 0}, {0, 3}}},  // ties go to class 0
    };
    for (const Case & c : cases) {
        std::vector<float> enc;
        // The winner gets logit 3 and the others 0. A winner of -1 matches no class, so the whole
        // frame stays 0 and ties.
        for (int k : c.winners)
            for (int i = 0; i < C; ++i) enc.push_back(k >= 0 && i == k ? 3.0f : 0.0f);
        std::vector<DecodedToken> got;
        ASSERT_EQ(decode_ctc(dec, enc.data(), static_cast<int>(c.winners.size()), C, 1, got), SORNAK_STATUS_OK);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, c.want[i].first);
            EXPECT_EQ(got[i].frame, c.want[i].second);
            // The winner's softmax probability.
            const float p = c.winners[got[i].frame] >= 0 ? std::exp(3.0f) / (std::exp(3.0f) + C - 1) : 1.0f / C;
            // With four classes, a scripted winner has e^3 / (e^3 + 3), about 0.870, and a tied
            // frame has 0.25.
            EXPECT_NEAR(got[i].confidence, p, 1e-6f);
        }
    }
}

TEST(CtcDecodeTest, Errors) {
    const HostDecoder dec = identity_ctc(4);
    const std::vector<float> enc(16, 0.0f);
    std::vector<DecodedToken> out;
    LogCapture log;
    // A null encoder pointer and a frame count of zero are both refused without a log line, which
    // is why the log must still be empty before the next call.
    EXPECT_EQ(decode_ctc(dec, nullptr, 4, 4, 1, out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(decode_ctc(dec, enc.data(), 0, 4, 1, out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty());
    // Two frames of width 8 fit the 16 floats supplied, so only the mismatch with the head's width
    // of 4 can cause this refusal.
    EXPECT_EQ(decode_ctc(dec, enc.data(), 2, 8, 1, out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet decoder (ctc): enc d_model mismatch (got 8, expected 4)"));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace sornak::parakeet
