// The resampler against a numpy reference written from the interpolation formulas.
#include "audio/resample.h"

#include <gtest/gtest.h>

#include <format>
#include <string>

#include "audio/signals.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

using sornak::test::Array;
using sornak::test::expect_close;
using sornak::test::run_numpy;

const std::string kAudioRef = QUORVEL_APP_TEST_PYTHON_DIR "/audio_ref.py";

struct RateCase {
    std::string name;
    uint32_t from;
    uint32_t to;
    std::vector<float> samples;
};

// Speech-band tones, with noise bursts right at both edges where the kernel loses taps.
std::vector<float> tones_with_edge_noise(uint32_t rate, size_t n, uint32_t seed) {
    auto x = test::silence(n);
    test::add_tone(x, rate, 440.0, 0.4, 0, n);
    test::add_tone(x, rate, 3100.0, 0.2, n / 4, n);
    test::add_noise(x, 0.5, 0, rate / 20, seed);
    test::add_noise(x, 0.5, n - rate / 20, n, seed + 1);
    return x;
}

// Runs the reference on every case in one Python process; returns outputs by case name, with
// "<name>_wrapped" counting outputs whose position rounded up to the next input sample.
std::map<std::string, Array> reference(const std::vector<RateCase> & cases) {
    std::map<std::string, Array> inputs;
    std::string list;
    for (const auto & c : cases) {
        inputs[c.name] = Array{{static_cast<int64_t>(c.samples.size())}, c.samples};
        list += std::format("('{}', {}, {}),", c.name, c.from, c.to);
    }
    return run_numpy(std::format("for name, r_in, r_out in [{}]:\n"
                                 "    y, wrapped = ref.resample(inputs[name], r_in, r_out)\n"
                                 "    outputs[name] = y\n"
                                 "    outputs[name + '_wrapped'] = np.array([wrapped])\n",
                                 list),
                     inputs, kAudioRef);
}

std::map<std::string, Array> expect_matches(const std::vector<RateCase> & cases, float atol) {
    auto expected = reference(cases);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto y = resample(c.samples, c.from, c.to);
        EXPECT_EQ(y.size(), expected.at(c.name).data.size());
        if (y.size() != expected.at(c.name).data.size()) continue;
        expect_close(y, expected.at(c.name).data, atol, 0.0f, c.name);
    }
    return expected;
}

TEST(ResampleTest, MatchesReferenceForMicrophoneRates) {
    std::vector<RateCase> cases = {
        {"mic44k", 44100, 16000, tones_with_edge_noise(44100, 57331, 1)},
        {"mic48k", 48000, 16000, tones_with_edge_noise(48000, 62400, 2)},
        {"mic96k", 96000, 16000, tones_with_edge_noise(96000, 67203, 3)},
        {"up8k", 8000, 16000, tones_with_edge_noise(8000, 8803, 4)},
        {"up16k", 16000, 44100, tones_with_edge_noise(16000, 14400, 5)},
        {"silence", 48000, 16000, test::silence(4801)},
        {"short", 44100, 16000, {0.5f, -0.25f, 1.0f, 0.0f, 0.75f}},
    };
    const auto expected = expect_matches(cases, 3e-5f);
    // The cases must reach positions that round up to the next input sample.
    EXPECT_GT(expected.at("mic44k_wrapped").data.at(0), 0.0f);
}

TEST(ResampleTest, VeryLowTargetRateMatchesReference) {
    // 48 kHz to 150 Hz widens the kernel past the table bound, so weights are made on demand.
    auto x = test::silence(24000);
    test::add_tone(x, 48000, 30.0, 0.6, 0, x.size());
    test::add_noise(x, 0.3, 0, 2400, 9);
    expect_matches({{"low150", 48000, 150, x}}, 3e-5f);
}

TEST(ResampleTest, KernelMadeOnDemandGivesTheTableResult) {
    const auto x = tones_with_edge_noise(44100, 22050, 11);
    const auto with_table = detail::resample(x, 44100, 16000, detail::kMaxTableWeights);
    const auto on_demand = detail::resample(x, 44100, 16000, 0);
    EXPECT_EQ(with_table, on_demand);
    EXPECT_EQ(detail::resample(x, 48000, 150, size_t{1} << 26), detail::resample(x, 48000, 150, 0));
}

TEST(ResampleTest, ConstantStaysConstantUpToTheEdges) {
    const std::vector<std::pair<uint32_t, uint32_t>> pairs = {
        {44100, 16000}, {48000, 16000}, {96000, 16000}, {8000, 16000}, {16000, 48000}};
    for (const auto & [from, to] : pairs) {
        SCOPED_TRACE(std::format("{} -> {}", from, to));
        const std::vector<float> x(from / 3, 0.3f);
        const auto y = resample(x, from, to);
        ASSERT_FALSE(y.empty());
        expect_close(y, std::vector<float>(y.size(), 0.3f), 2e-6f);
    }
}

TEST(ResampleTest, OutputLengthRoundsHalvesAwayFromZero) {
    struct Case {
        size_t n;
        uint32_t from, to;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {480000, 48000, 16000, 160000},  // ten seconds
        {441000, 44100, 16000, 160000},
        {3, 2, 1, 2},  // 1.5 rounds up
        {5, 4, 1, 1},  // 1.25 rounds down
        {1, 16000, 48000, 3},
        {7, 96000, 16000, 1},  // 1.1666…
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::format("{} samples {} -> {}", c.n, c.from, c.to));
        EXPECT_EQ(resample(std::vector<float>(c.n, 0.1f), c.from, c.to).size(), c.expected);
    }
}

TEST(ResampleTest, NothingToConvertGivesACopy) {
    const std::vector<float> x = {0.1f, -0.7f, 0.25f, 1.5f};
    EXPECT_EQ(resample(x, 16000, 16000), x);  // equal rates: no filtering at all
    EXPECT_EQ(resample(x, 0, 16000), x);      // unknown input rate
    EXPECT_EQ(resample(x, 48000, 0), x);      // no output samples
    EXPECT_EQ(resample(std::vector<float>{0.5f}, 48000, 16000), std::vector<float>{0.5f});  // 1/3 rounds to 0
    EXPECT_TRUE(resample(std::vector<float>{}, 48000, 16000).empty());
}

}  // namespace
}  // namespace quorvel
