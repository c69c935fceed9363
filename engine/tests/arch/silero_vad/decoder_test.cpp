// The decoder's single-precision exponential, sigmoid and tanh against numpy's over their whole
// useful range, the clamped ends included.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/silero_vad/decoder.h"
#include "support/numpy_ref.h"

namespace sornak::silero_vad {
namespace {

TEST(SileroVadDecoder, FastFunctionsFollowTheirDefinitions) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.37f) x.push_back(v);
    for (const float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 88.0f, -87.0f, 88.5f, -87.5f}) x.push_back(v);
    const int64_t n = static_cast<int64_t>(x.size());
    const auto ref = sornak::test::run_numpy(
        "x = inputs['x'].astype(np.float64)\n"
        "e = np.exp(np.clip(x, -87.0, 88.0))\n"
        "outputs['exp'] = e\n"
        "outputs['sigmoid'] = 1.0 / (1.0 + np.exp(-np.clip(x, -88.0, 87.0)))\n"
        "outputs['tanh'] = np.tanh(x)\n",
        {{"x", sornak::test::Array{{n}, x}}});
    std::vector<float> e, s, t;
    for (const float v : x) {
        e.push_back(fast_exp(v));
        s.push_back(fast_sigmoid(v));
        t.push_back(fast_tanh(v));
    }
    // Relative error for the exponential; absolute for the bounded functions.
    const std::vector<float> & want_e = ref.at("exp").data;
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(e[i] / want_e[i], 1.0f, 5e-7f) << x[i];
    sornak::test::expect_close(s, ref.at("sigmoid").data, 2e-7f, 0.0f, "sigmoid");
    sornak::test::expect_close(t, ref.at("tanh").data, 3e-7f, 0.0f, "tanh");
    EXPECT_EQ(fast_tanh(-3.0f), -fast_tanh(3.0f));
    EXPECT_EQ(fast_sigmoid(0.0f), 0.5f);
}

}  // namespace
}  // namespace sornak::silero_vad
