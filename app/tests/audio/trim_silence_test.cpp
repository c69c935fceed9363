// The silence trimmer against a numpy reference, and its frame and threshold rules directly.
#include "audio/trim_silence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <format>
#include <limits>
#include <string>

#include "audio/signals.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

using sornak::test::Array;
using sornak::test::run_numpy;

struct Kept {
    size_t start;
    size_t end;
    bool operator==(const Kept &) const = default;
};

Kept kept_range(const std::vector<float> & x, uint32_t rate) {
    const auto view = trim_silence(x, rate);
    if (view.empty()) return {0, 0};
    return {static_cast<size_t>(view.data() - x.data()), static_cast<size_t>(view.data() - x.data()) + view.size()};
}

void PrintTo(const Kept & k, std::ostream * os) { *os << "[" << k.start << ", " << k.end << ")"; }

struct TrimCase {
    std::string name;
    uint32_t rate;
    std::vector<float> samples;
};

std::vector<float> speech_in_silence(uint32_t rate, double seconds, size_t from, size_t to) {
    auto x = test::silence(static_cast<size_t>(seconds * rate));
    test::add_tone(x, rate, 220.0, 0.3, from, to);
    test::add_tone(x, rate, 1700.0, 0.1, from, to);
    return x;
}

std::vector<TrimCase> reference_cases() {
    std::vector<TrimCase> cases;
    cases.push_back({"speech16k", 16000, speech_in_silence(16000, 2.0, 9100, 22300)});
    cases.push_back({"speech48k", 48000, speech_in_silence(48000, 1.5, 20000, 50000)});
    cases.push_back({"speech44k", 44100, speech_in_silence(44100, 1.2, 300, 52000)});  // starts inside the margin

    // A click at the start and a noise burst at the end are loud too, so nothing is cut.
    auto edges = speech_in_silence(16000, 1.5, 8000, 12000);
    test::add_noise(edges, 0.6, 0, 150, 3);
    test::add_noise(edges, 0.6, edges.size() - 500, edges.size(), 4);
    cases.push_back({"edge_bursts", 16000, edges});

    // Room noise well under the loudest frame's 5 % is cut.
    auto room = speech_in_silence(16000, 2.5, 16000, 24000);
    test::add_noise(room, 0.004, 0, room.size(), 5);
    cases.push_back({"room_noise", 16000, room});

    // Faint noise under the absolute floor everywhere: nothing is loud, all is kept.
    auto faint = test::silence(16000);
    test::add_noise(faint, 0.002, 0, faint.size(), 6);
    cases.push_back({"faint", 16000, faint});

    cases.push_back({"zeros", 16000, test::silence(7000)});
    // The last frame is partial (n = 16,123): only its own samples count.
    cases.push_back({"partial_tail", 16000, speech_in_silence(16000, 1.0077, 16040, 16123)});
    cases.push_back({"rate_8k", 8000, speech_in_silence(8000, 2.0, 4000, 6000)});
    return cases;
}

TEST(TrimSilenceTest, MatchesReference) {
    const auto cases = reference_cases();
    std::map<std::string, Array> inputs;
    std::string list;
    for (const auto & c : cases) {
        inputs[c.name] = Array{{static_cast<int64_t>(c.samples.size())}, c.samples};
        list += std::format("('{}', {}),", c.name, c.rate);
    }
    const auto expected = run_numpy(std::format("for name, rate in [{}]:\n"
                                                "    outputs[name] = np.array(ref.trim(inputs[name], rate))\n",
                                                list),
                                    inputs, QUORVEL_APP_TEST_PYTHON_DIR "/audio_ref.py");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto & range = expected.at(c.name).data;
        EXPECT_EQ(kept_range(c.samples, c.rate), (Kept{static_cast<size_t>(range[0]), static_cast<size_t>(range[1])}));
    }
}

TEST(TrimSilenceTest, OneLoudFrameKeepsItWithMargins) {
    // At 16 kHz a frame is 320 samples and the margin 3,200.
    struct Case {
        size_t frame;
        size_t n;
        Kept expected;
    };
    const std::vector<Case> cases = {
        {50, 32000, {50 * 320 - 3200, 51 * 320 + 3200}},  // in the middle
        {3, 32000, {0, 4 * 320 + 3200}},                  // margin cut at the start
        {98, 31500, {98 * 320 - 3200, 31500}},            // margin cut at the end
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.frame);
        auto x = test::silence(c.n);
        for (size_t i = c.frame * 320; i < std::min(c.n, (c.frame + 1) * 320); ++i)
            x[i] = (i % 2 != 0) ? 0.5f : -0.5f;  // the last frame may be partial
        EXPECT_EQ(kept_range(x, 16000), c.expected);
    }
}

TEST(TrimSilenceTest, LevelEqualToThresholdIsLoud) {
    // At 50 Hz a frame is one sample, so its RMS is the sample's magnitude, exactly; the margin
    // is 10 samples. The loudest frame (1.0) puts the threshold at 0.05.
    const float threshold = 1.0f * 0.05f;
    auto x = test::silence(200);
    x[100] = 1.0f;
    x[150] = threshold;
    EXPECT_EQ(kept_range(x, 50), (Kept{90, 161}));
    x[150] = std::nextafter(threshold, 0.0f);
    EXPECT_EQ(kept_range(x, 50), (Kept{90, 111}));
    // Below the absolute floor of 0.003 nothing counts, even the loudest frame.
    x.assign(200, 0.0f);
    x[100] = 0.0029f;
    EXPECT_EQ(kept_range(x, 50), (Kept{0, 200}));
    x[100] = 0.003f;
    EXPECT_EQ(kept_range(x, 50), (Kept{90, 111}));
}

TEST(TrimSilenceTest, NotANumberIsNeverTheLoudestNorLoud) {
    auto x = speech_in_silence(16000, 1.0, 6400, 9600);
    x[200] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(kept_range(x, 16000), (Kept{6400 - 3200, 9600 + 3200}));
}

TEST(TrimSilenceTest, EmptyAndTinyInputs) {
    EXPECT_TRUE(trim_silence(std::span<const float>{}, 16000).empty());
    const std::vector<float> one = {0.8f};
    EXPECT_EQ(kept_range(one, 16000), (Kept{0, 1}));
    // A rate under 50 Hz still measures frames of one sample and keeps no margin.
    const std::vector<float> three = {0.0f, 0.9f, 0.0f};
    EXPECT_EQ(kept_range(three, 4), (Kept{1, 2}));
}

}  // namespace
}  // namespace quorvel
