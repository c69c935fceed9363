// The log-mel front end against numpy (frames without padding, the window at the start of the
// transform, the filter-bank product, the clamped logarithm) for transforms the FFTW and the
// mixed-radix paths take, independent of the worker count; frame counts and the clamp bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/gigaam/frontend.h"
#include "arch/gigaam/loaded_gigaam.h"

namespace sornak::test {
namespace {

// Tests the log-mel features on random tables instead of real ones, so a mistake in how the window
// or filter bank is applied cannot hide behind symmetry. make_bank() turns a Geometry into such a
// bank and features() runs it with a chosen number of workers. The first test collects results for
// several geometries and compares them with numpy in one run; the others check frame counts,
// refusals and both clamp bounds.
struct Geometry {
    int n_fft, win_length, hop_length, n_mels;
};

gigaam::GigaamMelBank make_bank(const Geometry & g, uint64_t seed = 3) {
    gigaam::GigaamHparams hp;
    hp.n_fft = g.n_fft;
    hp.win_length = g.win_length;
    hp.hop_length = g.hop_length;
    hp.num_mels = g.n_mels;
    gigaam::GigaamMelBank bank;
    // Called with empty weights, this serves to set the sizes; the two lines after it read those
    // sizes and replace the contents, so it has to come first.
    gigaam::build_mel_bank(&bank, hp, gigaam::GigaamWeights{});
    bank.window = random_values(bank.window.size(), seed, 1.0f);
    bank.filterbank = random_values(bank.filterbank.size(), seed + 1, 0.01f);
    // Shifts the filter weights upwards. Negative band energies would all end at the lower clamp
    // bound, where differences between two implementations disappear.
    for (float & x : bank.filterbank) x += 0.01f;
    return bank;
}

std::vector<float> features(const gigaam::GigaamMelBank & bank, const std::vector<float> & x, int threads,
                            int * frames) {
    std::vector<float> out;
    // A status of 0 means success. A failure is recorded here but does not stop the calling test.
    EXPECT_EQ(gigaam::compute_mel(bank, x.data(), static_cast<int64_t>(x.size()), &out, frames, threads), 0);
    return out;
}

// (n_fft, window, hop, mels): the mixed-radix path with a window as long as the transform, FFTW
// with a shorter window and the rest of the frame zero, and an odd transform.
TEST(GigaamFrontendTest, FeaturesMatchNumpyWhateverTheWorkerCount) {
    const std::vector<Geometry> geometries = {{400, 400, 160, 16}, {512, 400, 160, 8}, {45, 40, 16, 4}};
    std::map<std::string, Array> in;
    std::vector<std::vector<float>> got;
    std::string script;
    for (size_t i = 0; i < geometries.size(); ++i) {
        const Geometry & g = geometries[i];
        const gigaam::GigaamMelBank bank = make_bank(g);
        // Room for one window, 37 more hops and 5 spare samples that fill no hop, hence 38 frames.
        // For the first geometry that is 400 + 5920 + 5 = 6325 samples. The window length decides,
        // not the transform: counting by 512 in the second geometry would give 37.
        const std::vector<float> x = noise(g.win_length + 37 * g.hop_length + 5, 11);
        const std::string what = "n_fft=" + std::to_string(g.n_fft), k = std::to_string(i);
        int frames = 0;
        got.push_back(features(bank, x, 1, &frames));
        ASSERT_EQ(frames, 38) << what;
        // The comparison with the single-worker result is exact, so dividing the frames among
        // workers must not change even the last bit. A count of 0 is accepted as well.
        for (const int threads : {3, 8, 0}) {
            int n = 0;
            EXPECT_EQ(features(bank, x, threads, &n), got.back()) << what << " threads=" << threads;
            EXPECT_EQ(n, frames);
        }
        in["x" + k] = {{static_cast<int64_t>(x.size())}, x};
        in["w" + k] = {{g.win_length}, bank.window};
        // One row per mel band and n_fft / 2 + 1 columns, which is 401, 257 and 23 for the three
        // transforms.
        in["fb" + k] = {{g.n_mels, g.n_fft / 2 + 1}, bank.filterbank};
        // Each geometry adds one line with its own index in the names, so numpy needs to be called
        // only once, after the loop.
        script += "outputs['mel" + k + "'] = ref.log_mel(inputs['x" + k + "'], inputs['w" + k + "'], inputs['fb" + k +
                  "'], " + std::to_string(g.n_fft) + ", " + std::to_string(g.hop_length) + ")\n";
    }
    const auto ref = run_numpy(script, in, kGigaamRef);
    for (size_t i = 0; i < geometries.size(); ++i)
        expect_close(got[i], ref.at("mel" + std::to_string(i)).data, 1e-4f, 1e-5f,
                     "n_fft=" + std::to_string(geometries[i].n_fft));
}

TEST(GigaamFrontendTest, FrameCountsFollowTheWindowAndHop) {
    const gigaam::GigaamMelBank bank = make_bank({400, 400, 160, 4});
    struct Case {
        int samples, status, frames;
    };
    // The count is 1 + (samples - 400) / 160 rounded down. 559 samples are one short of a second
    // frame, and 16000 give 1 + 97 = 98. 399 do not fill one window, which is status 1 and not an
    // empty result.
    for (const Case c : {Case{399, 1, -1}, Case{400, 0, 1}, Case{559, 0, 1}, Case{560, 0, 2}, Case{16000, 0, 98}}) {
        const std::vector<float> x = noise(c.samples);
        // The 42 and the -1 are markers: a refused call must leave both as they are.
        std::vector<float> out = {42.0f};
        int frames = -1;
        EXPECT_EQ(gigaam::compute_mel(bank, x.data(), c.samples, &out, &frames, 2), c.status) << c.samples;
        EXPECT_EQ(frames, c.frames) << c.samples;
        if (c.status != 0) {
            EXPECT_EQ(out, std::vector<float>{42.0f}) << "outputs untouched";
        } else {
            EXPECT_EQ(out.size(), 4u * static_cast<size_t>(c.frames));
        }
    }
    std::vector<float> out;
    int frames = -1;
    EXPECT_EQ(gigaam::compute_mel(bank, nullptr, 16000, &out, &frames, 2), 1);
}

TEST(GigaamFrontendTest, SilenceAndOverloadMeetTheClampBounds) {
    const gigaam::GigaamMelBank bank = make_bank({400, 400, 160, 4});
    int frames = 0;
    // Silence has no energy, so each value is raised to 1e-9 before the logarithm, which keeps it
    // finite.
    for (const float v : features(bank, std::vector<float>(4000, 0.0f), 2, &frames))
        EXPECT_FLOAT_EQ(v, std::log(1e-9f));
    std::vector<float> loud(4000);
    // Samples of a million square to 1e12, which leaves room for the small filter weights and
    // still passes the upper bound of 1e9.
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 ? 1.0f : -1.0f) * 1e6f;
    float top = -INFINITY;
    for (const float v : features(bank, loud, 2, &frames)) {
        EXPECT_LE(v, std::log(1e9f));
        top = std::max(top, v);
    }
    // Staying below the bound would also hold for quiet output; that the largest value equals it
    // shows the clamp was at work.
    EXPECT_FLOAT_EQ(top, std::log(1e9f));
}

}  // namespace
}  // namespace sornak::test
