// The filter-bank front end against a numpy reference, its stacking rule, CMVN and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "audio/fbank.h"
#include "audio/test_signal.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Runs the filter-bank front end on generated signals and compares its rows with a numpy
// reference, or with results that can be worked out by hand. config gives a valid setup that the
// tests then vary, and run wraps compute so that a call returns the features and, on request, the
// row count. With stacking of 1 and 1 the output is the bare frames, which the stacking test uses
// as its source for the stacked rows. The last test covers setups that the constructor must
// refuse.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/frontend_ref.py";

FbankConfig config(int lfr_m = 7, int lfr_n = 6) {
    FbankConfig c;
    c.n_mels = 80, c.sample_rate = 16000, c.frame_length = 400, c.frame_shift = 160;
    // feature_dim has to equal mel bands times stacked frames, 80 × 7 = 560 by default, so it is
    // derived from lfr_m here; a mismatch is refused.
    c.lfr_m = lfr_m, c.lfr_n = lfr_n, c.feature_dim = 80 * lfr_m;
    return c;
}

std::vector<float> run(const FbankFrontend & fe, const std::vector<float> & x, int * rows = nullptr, int threads = 1) {
    std::vector<float> out;
    const int n = fe.compute(x.data(), x.size(), out, threads);
    if (rows) *rows = n;
    return out;
}

TEST(FbankFrontendTest, MatchesTheNumpyPipelineWithCmvnAndUpscaling) {
    FbankConfig c = config();
    c.upscale_samples = true;
    c.apply_cmvn = true;
    // The values differ in every dimension, so an offset or swapped index in the normalisation
    // would change the output.
    for (int i = 0; i < c.feature_dim; ++i) {
        c.cmvn_shift.push_back(-10.0f - 0.01f * i);
        c.cmvn_scale.push_back(0.2f + 0.001f * i);
    }
    // Copied before the config is moved away, because the reference run needs the same vectors.
    const auto shift = c.cmvn_shift, scale = c.cmvn_scale;
    FbankFrontend fe(std::move(c));
    // The emptied vectors show that the constructor took them over instead of copying them.
    EXPECT_TRUE(c.cmvn_shift.empty() && c.cmvn_scale.empty());
    // 512 is the next power of two above the 400-sample frame.
    EXPECT_EQ(fe.fft_size(), 512);

    const auto x = test_signal(16000 + 1234, 21);
    int rows = 0;
    const auto out = run(fe, x, &rows);
    const auto ref =
        run_numpy("outputs['f'] = ref.fbank(inputs['x'], upscale=True, cmvn_shift=inputs['s'], cmvn_scale=inputs['c'])",
                  {{"x", {{int64_t(x.size())}, x}},
                   {"s", {{int64_t(shift.size())}, shift}},
                   {"c", {{int64_t(scale.size())}, scale}}},
                  kRef);
    EXPECT_EQ(rows, ref.at("f").shape[0]);
    expect_close(out, ref.at("f").data, 2e-4f, 1e-5f, "fbank");

    // The bank and the window on their own.
    const auto parts = run_numpy(
        "outputs['b'] = ref.htk_bank(16000, 512, 80)\noutputs['w'] = ref.window('hamming_symmetric', 400)", {}, kRef);
    expect_close(fe.mel_bank(), parts.at("b").data, 1e-6f, 1e-6f, "htk bank");
    expect_close(fe.window(), parts.at("w").data, 1e-7f, 0.0f, "hamming");
}

// 16,000 samples: 98 frames, 17 rows of 7 frames; row 0 starts with three copies of frame 0 and
// the last row repeats frame 97 past the end.
TEST(FbankFrontendTest, LowFrameRateStacking) {
    const auto x = test_signal(16000, 4);
    int n_frames = 0, n_rows = 0;
    const auto frames = run(FbankFrontend(config(1, 1)), x, &n_frames);
    const auto rows = run(FbankFrontend(config()), x, &n_rows);
    // 1 + (16000 - 400) / 160, rounded down, is 98 frames, and 98 / 6 rounded up is 17 rows.
    ASSERT_EQ(n_frames, 98);
    ASSERT_EQ(n_rows, 17);
    ASSERT_EQ(rows.size(), size_t(17) * 7 * 80);
    for (int r = 0; r < n_rows; ++r) {
        for (int l = 0; l < 7; ++l) {
            // Slot 3 is the middle of the row, hence the shift by 3. Row 16 asks for frames 93 to
            // 99, and the clamp turns 98 and 99 into 97.
            const int src = std::clamp(r * 6 + l - 3, 0, 97);
            const std::vector<float> got(rows.begin() + (r * 7 + l) * 80, rows.begin() + (r * 7 + l + 1) * 80);
            const std::vector<float> want(frames.begin() + src * 80, frames.begin() + (src + 1) * 80);
            // Stacking copies values without arithmetic, so the comparison is exact.
            ASSERT_EQ(got, want) << "row " << r << " slot " << l;
        }
    }
}

TEST(FbankFrontendTest, SilenceConstantFramesAndUpscaling) {
    // Energies are raised to the float epsilon before the logarithm, so a frame without energy
    // gives about -15.94 and not minus infinity.
    const float floor_log = std::log(1.1920929e-7f);
    FbankFrontend plain(config(1, 1));
    for (const float level : {0.0f, 0.25f}) {  // silence, and a constant frame with no energy after DC removal
        const auto out = run(plain, std::vector<float>(1000, level));
        // An empty result would let the loop below pass without checking anything.
        ASSERT_FALSE(out.empty());
        for (float v : out) ASSERT_EQ(v, floor_log) << level;
    }
    FbankConfig up = config(1, 1);
    up.upscale_samples = true;
    const auto x = test_signal(4000, 9);
    const auto a = run(plain, x), b = run(FbankFrontend(std::move(up)), x);
    ASSERT_EQ(a.size(), b.size());
    // Scaling the samples by 32768 scales the power by its square, which adds 2 ln(32768), about
    // 20.79, to each value. This holds as long as no value of the unscaled run sits on the floor.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i] - a[i], 2.0 * std::log(32768.0), 1e-3) << i;
}

TEST(FbankFrontendTest, TooFewSamplesGiveNoRows) {
    FbankFrontend fe(config());
    // The vector starts with old values to show that compute clears it even when it has no rows to
    // give.
    std::vector<float> out{1.0f, 2.0f};
    EXPECT_EQ(fe.compute(test_signal(399, 1).data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    out = {1.0f};
    // A null pointer gives no rows, whatever length comes with it.
    EXPECT_EQ(fe.compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());
    // 400 samples are exactly one frame. It still makes a full row, with that frame in each of the
    // 7 slots.
    EXPECT_EQ(fe.compute(test_signal(400, 1).data(), 400, out), 1);
    EXPECT_EQ(out.size(), size_t(7 * 80));
}

TEST(FbankFrontendTest, SameOutputWhateverTheThreadCount) {
    FbankFrontend fe(config());
    const auto x = test_signal(40000 + 33, 12);
    const auto one = run(fe, x);
    // Equality is exact, so dividing the work must not change even the rounding of a value.
    for (int threads : {2, 3, 8}) EXPECT_EQ(run(fe, x, nullptr, threads), one) << threads;
}

TEST(FbankFrontendTest, ConfigsThatCannotBuildAFrontEndAreRefused) {
    const std::vector<std::pair<std::function<void(FbankConfig &)>, std::string>> cases = {
        {[](FbankConfig & c) { c.feature_dim = 560 + 1; }, "feature_dim (561) != num_mels (80) x lfr_m (7)"},
        {[](FbankConfig & c) { c.lfr_n = 0; }, "positive"},
        {[](FbankConfig & c) { c.apply_cmvn = true, c.cmvn_shift.assign(560, 0.0f), c.cmvn_scale.assign(80, 1.0f); },
         "CMVN vectors have 560 and 80 values, expected 560"},
        {[](FbankConfig & c) { c.apply_cmvn = true; }, "CMVN vectors have 0 and 0 values"},
    };
    for (const auto & [edit, reason] : cases) {
        FbankConfig c = config();
        edit(c);
        // The description is read before the next line moves the config away. Both checks use the
        // same broken setup, so the text and the exception have to agree.
        EXPECT_NE(fbank_config_problem(c).find(reason), std::string::npos) << fbank_config_problem(c);
        EXPECT_THROW(FbankFrontend{std::move(c)}, std::invalid_argument) << reason;
    }
    // Without CMVN its vectors are not read, whatever their size.
    FbankConfig off = config();
    off.cmvn_shift.assign(3, 0.0f);
    EXPECT_EQ(fbank_config_problem(off), "");
}

}  // namespace
}  // namespace sornak::test
