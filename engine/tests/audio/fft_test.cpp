// The three transforms against numpy's FFT and against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <stdexcept>
#include <vector>

#include "audio/fft.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Runs the audio transforms on generated frames and compares their output with a Python reference
// called through run_numpy, or with answers known in closed form. The generator is seeded, so the
// same samples reach both sides on each run. Inputs travel as named arrays of shape and data, the
// Python snippet fills `outputs`, and expect_close compares the two within the given tolerances.
// Most cases look at power, re² + im², over the n / 2 + 1 bins that describe a real frame; the
// mixed-radix case compares complex values over all n bins.
const std::string kRef = SORNAK_TEST_PYTHON_DIR "/frontend_ref.py";

std::vector<float> random_frame(int n, uint64_t seed) {
    std::vector<float> x(static_cast<size_t>(n));
    // A linear congruential generator modulo 2^64: unsigned overflow wraps by definition, so the
    // sequence is the same on each platform.
    uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto & v : x) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 24 bits, since the low bits of such a generator repeat quickly.
        // The value is then non-negative, so % 2001 gives 0 … 2000 and the sample lies in -1 … 1
        // in steps of 0.001: a remainder of 1500 becomes 0.5.
        v = static_cast<float>(static_cast<int64_t>(s >> 40) % 2001 - 1000) / 1000.0f;
    }
    return x;
}

std::vector<float> real_fft_power(const std::vector<float> & x) {
    const int n = static_cast<int>(x.size());
    RealFft fft(n);
    RealFft::Buffers buffers(n);
    for (int i = 0; i < n; ++i) buffers.input()[i] = x[static_cast<size_t>(i)];
    std::vector<float> p(static_cast<size_t>(n / 2 + 1));
    fft.power(buffers, p.data());
    return p;
}

TEST(FftTest, RealTransformGivesTheUnscaledPowerSpectrum) {
    for (int n : {8, 512}) {
        const auto x = random_frame(n, static_cast<uint64_t>(n));
        const auto ref = run_numpy("outputs['p'] = ref.power_spectrum(inputs['x'])", {{"x", {{n}, x}}}, kRef);
        expect_close(real_fft_power(x), ref.at("p").data, 1e-4f, 1e-6f, "n=" + std::to_string(n));
    }
}

TEST(FftTest, ConstantAndAlternatingFramesPutAllPowerInOneBin) {
    const int n = 512;
    std::vector<float> ones(n, 1.0f), alternating(n);
    // +1, -1, +1 … is a cosine at half the sample rate, so it falls exactly on the last bin, 256
    // for n = 512.
    for (int i = 0; i < n; ++i) alternating[static_cast<size_t>(i)] = i % 2 ? -1.0f : 1.0f;
    for (const auto & [frame, bin] : {std::pair{ones, 0}, std::pair{alternating, n / 2}}) {
        const auto p = real_fft_power(frame);
        for (int k = 0; k <= n / 2; ++k) {
            // The 512 samples add up in phase to 512, and the unscaled power is its square,
            // 262144. The tolerance scales with that peak and comes to about 0.26.
            EXPECT_NEAR(p[static_cast<size_t>(k)], k == bin ? float(n) * n : 0.0f, 1e-6f * n * n) << "bin " << k;
        }
    }
    // The engine's own transform of the same constant frame agrees.
    std::vector<float> in(2 * n, 0.0f);
    std::fill_n(in.begin(), n, 1.0f);
    std::vector<float> c, s;
    make_dft_tables(n, c, s);
    std::vector<std::complex<float>> out(4 * n);
    fft_mixed_radix(in.data(), n, c.data(), s.data(), n, out.data());
    EXPECT_NEAR(std::norm(out[0]), float(n) * n, 1.0f);
    for (int k = 1; k <= n / 2; ++k) EXPECT_NEAR(std::norm(out[static_cast<size_t>(k)]), 0.0f, 1e-3f) << k;
}

// (length, table length): 400 splits down to 25; 25 and 75 are direct DFTs; 200 reads its
// twiddles at stride 2 of a 400-entry table.
TEST(FftTest, MixedRadixMatchesTheDirectDft) {
    for (const auto [n, table] : {std::pair{400, 400}, std::pair{25, 25}, std::pair{75, 75}, std::pair{200, 400}}) {
        const auto x = random_frame(n, static_cast<uint64_t>(n + table));
        std::vector<float> in(2 * static_cast<size_t>(n));
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<float> c, s;
        // The tables are built for the table length, not for n, so the pair (200, 400) makes the
        // transform step through a longer table.
        make_dft_tables(table, c, s);
        std::vector<std::complex<float>> out(4 * static_cast<size_t>(n));
        fft_mixed_radix(in.data(), n, c.data(), s.data(), table, out.data());
        std::vector<float> re, im;
        for (int k = 0; k < n; ++k) {
            re.push_back(out[static_cast<size_t>(k)].real());
            im.push_back(out[static_cast<size_t>(k)].imag());
        }
        // All n complex bins are compared, not just the power, so a wrong sign or phase and an
        // error in the mirrored upper half both show.
        const auto ref = run_numpy("X = ref.dft(inputs['x'])\noutputs['re'] = X.real\noutputs['im'] = X.imag",
                                   {{"x", {{n}, x}}}, kRef);
        const std::string what = "n=" + std::to_string(n) + " table=" + std::to_string(table);
        // Each bin is a sum of n terms, so the tolerance grows with n: 0.005 for 25 and 0.08 for
        // 400.
        expect_close(re, ref.at("re").data, 2e-4f * n, 0.0f, what + " re");
        expect_close(im, ref.at("im").data, 2e-4f * n, 0.0f, what + " im");
    }
}

TEST(FftTest, Radix2ComplexTransformMatchesNumpy) {
    const int n = 512;
    const auto x = random_frame(400, 9);  // a 400-sample frame zero-padded to 512
    std::vector<std::complex<double>> v(n);
    for (size_t i = 0; i < x.size(); ++i) v[i] = {x[i], 0.0};
    // Transforms in place: v holds the samples before the call and the spectrum after it. Entries
    // 400 … 511 are zero from the vector's construction.
    fft_radix2(v.data(), n);
    std::vector<float> p;
    for (int k = 0; k <= n / 2; ++k) p.push_back(static_cast<float>(std::norm(v[static_cast<size_t>(k)])));
    auto padded = x;
    padded.resize(n, 0.0f);
    const auto ref = run_numpy("outputs['p'] = ref.power_spectrum(inputs['x'])", {{"x", {{n}, padded}}}, kRef);
    expect_close(p, ref.at("p").data, 1e-6f, 1e-6f, "radix-2");
}

// One frame of each kind: a single value, an odd length (the direct transform alone), 400 (four
// halvings, then direct transforms of 25) and 512 (the FFTW path). A second frame through the
// same scratch shows nothing of the first is left behind.
TEST(FftTest, FramePowerMatchesNumpysRealTransform) {
    std::map<std::string, Array> in;
    std::map<std::string, std::vector<float>> got;
    for (const int n : {1, 45, 400, 512}) {
        const FramePower transform(n);
        ASSERT_EQ(transform.bins(), n / 2 + 1);
        // Made once per length, outside the seed loop, so that the second frame really meets the
        // scratch the first one used.
        FramePower::Scratch scratch(transform);
        for (const uint64_t seed : {1u, 2u}) {
            const std::string key = std::to_string(n) + "_" + std::to_string(seed);
            const auto x = random_frame(n, static_cast<uint64_t>(n) * 10 + seed);
            std::copy(x.begin(), x.end(), scratch.frame());
            std::vector<float> & p = got[key];
            p.resize(static_cast<size_t>(transform.bins()));
            transform.power(scratch, p.data());
            in[key] = {{n}, x};
        }
    }
    // One Python run serves all eight frames; the "n_seed" keys, such as "400_2", pair each result
    // with its reference.
    const auto ref = run_numpy("for k, x in inputs.items():\n    outputs[k] = ref.power_spectrum(x)", in, kRef);
    for (const auto & [key, p] : got) expect_close(p, ref.at(key).data, 1e-3f, 1e-4f, "n_seed=" + key);
}

TEST(FftTest, FramePowerRefusesAnEmptyFrame) { EXPECT_THROW(FramePower(0), std::invalid_argument); }

}  // namespace
}  // namespace sornak::test
