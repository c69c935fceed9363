// The warm-up: its noise against a numpy reference written from the generator's formula, the
// runs it makes and how it fails.
#include "engine/warm_up.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/numpy_ref.h"
#include "support/tracked_engine.h"

namespace quorvel {
namespace {

using sornak::test::script;
using sornak::test::TempDir;

TEST(WarmUpTest, NoiseMatchesTheReference) {
    // As long as the longest warm-up run; the count is passed to numpy as a float, which holds
    // 320000 exactly.
    const size_t n = 320000;
    const auto noise = detail::warm_up_noise(n);
    // Python integers do not overflow, so the left shifts are masked to 32 bits to behave like
    // uint32 arithmetic. Scaling is done in float32 throughout, giving values from about -0.002 to
    // 0.002 with the same rounding as the C++ side.
    const auto out = sornak::test::run_numpy(
        "n = int(inputs['n'][0])\n"
        "x, mask, states = 0x9E3779B9, 0xFFFFFFFF, []\n"
        "for _ in range(n):\n"
        "    x ^= (x << 13) & mask\n"
        "    x ^= x >> 17\n"
        "    x ^= (x << 5) & mask\n"
        "    states.append(x)\n"
        "states = np.array(states, dtype=np.uint32)\n"
        "unit = states.astype(np.float32) / np.float32(2.0**32)\n"
        "outputs['noise'] = (unit - np.float32(0.5)) * np.float32(0.004)\n",
        {{"n", {{1}, {static_cast<float>(n)}}}});
    // With zero tolerances, a change to the seed, the shifts or the order of the float operations
    // shows up here.
    sornak::test::expect_close(noise, out.at("noise").data, 0.0f, 0.0f, "noise");
    // Every buffer starts from the same state: a shorter one is the longer one's beginning.
    EXPECT_EQ(detail::warm_up_noise(16000), std::vector<float>(noise.begin(), noise.begin() + 16000));
}

// Replaces the scripted run with one that records its arguments; the three vectors grow together,
// one entry per run.
class WarmUpRunsTest : public ::testing::Test {
  protected:
    sornak_bind::test::TrackedArch arch;
    TempDir dir;
    std::vector<int> counts;
    std::vector<std::string> languages;
    std::vector<int> terms;
    // Stays false after a single mismatch, so one check at the end covers every run.
    bool noise_ok = true;

    void SetUp() override {
        script().run = [this](sornak_session * s, const float * samples, int n, const sornak_run_params * p) {
            counts.push_back(n);
            languages.push_back(p->language ? p->language : "(none)");
            terms.push_back(p->n_vocabulary);
            noise_ok = noise_ok && std::vector<float>(samples, samples + n) == detail::warm_up_noise(n);
            // Fills in an empty transcript before reporting success.
            sornak::test::fill_result(s, "");
            return SORNAK_STATUS_OK;
        };
    }
};

TEST_F(WarmUpRunsTest, FourRunsOfGrowingLength) {
    // "de" is listed first, so the expected "en" shows that the warm-up does not simply take the
    // first language.
    auto engine = test::tracked_engine(arch, dir.path(), {"de", "en"});
    ASSERT_TRUE(engine);
    const auto took = warm_up(*engine);
    ASSERT_TRUE(took.ok()) << took.error();
    EXPECT_EQ(counts, (std::vector<int>{16000, 64000, 160000, 320000}));
    EXPECT_EQ(languages, std::vector<std::string>(4, "en"));
    EXPECT_EQ(terms, std::vector<int>(4, 0));
    EXPECT_TRUE(noise_ok);
}

TEST_F(WarmUpRunsTest, FirstFailureEndsIt) {
    auto engine = test::tracked_engine(arch, dir.path());
    ASSERT_TRUE(engine);
    // Copied before script().run is overwritten, so the recorder can still be called from inside
    // its replacement.
    auto run = script().run;
    script().run = [&](sornak_session * s, const float * samples, int n, const sornak_run_params * p) {
        run(s, samples, n, p);
        // The recorder has already added this run, so a size of 2 means the second run is the one
        // that fails.
        return counts.size() == 2 ? SORNAK_STATUS_BACKEND_ERROR : SORNAK_STATUS_OK;
    };
    const auto took = warm_up(*engine);
    ASSERT_FALSE(took.ok());
    EXPECT_EQ(took.error(), "transcribe failed: backend error: run: backend error (status 8)");
    // The runs of 160000 and 320000 samples are never started.
    EXPECT_EQ(counts, (std::vector<int>{16000, 64000}));
}

}  // namespace
}  // namespace quorvel
