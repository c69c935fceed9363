// The vector exponential against the double-precision one: within a few float roundings over the
// whole range where e^x is a normal float, zero and infinity past its ends, NaN kept.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/cpu_features.h"
#include "kernels/avx2_math.h"

#if defined(__x86_64__)
namespace sornak {
namespace {

SORNAK_AVX2_KERNEL std::vector<float> vector_exp(const std::vector<float> & x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i + 8 <= x.size(); i += 8) _mm256_storeu_ps(y.data() + i, exp_ps(_mm256_loadu_ps(x.data() + i)));
    return y;
}

TEST(Avx2MathTest, ExponentialAgreesWithDoublePrecision) {
    if (!cpu_runs_avx2_kernels()) GTEST_SKIP() << "no AVX2 here";
    std::vector<float> x;
    for (float v = -87.0f; v <= 88.7f; v += 0.0173f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 0.34657359f, -0.34657359f, 88.72f}) x.push_back(v);
    while (x.size() % 8) x.push_back(1.0f);
    const std::vector<float> y = vector_exp(x);
    float worst = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(static_cast<double>(x[i]));
        const double error = std::fabs(static_cast<double>(y[i]) - want) / want;
        worst = std::max(worst, static_cast<float>(error));
        ASSERT_LT(error, 3.0 * std::numeric_limits<float>::epsilon()) << "x = " << x[i];
    }
    RecordProperty("worst_relative_error", std::to_string(worst));

    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> edges = {-inf, -1000.0f, -104.0f, inf, 1000.0f, 89.0f, nan, -nan};
    const std::vector<float> at_edges = vector_exp(edges);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at_edges[i], 0.0f) << "x = " << edges[i];
    for (int i = 3; i < 6; ++i) EXPECT_EQ(at_edges[i], inf) << "x = " << edges[i];
    for (int i = 6; i < 8; ++i) EXPECT_TRUE(std::isnan(at_edges[i])) << "x = " << edges[i];
    // Gradual underflow below the normal floats: close to e^x in absolute terms.
    const std::vector<float> low = {-87.5f, -88.0f, -90.0f, -95.0f, -100.0f, -102.0f, -103.0f, -103.9f};
    const std::vector<float> at_low = vector_exp(low);
    for (size_t i = 0; i < low.size(); ++i)
        EXPECT_NEAR(at_low[i], std::exp(static_cast<double>(low[i])), 2e-45) << "x = " << low[i];
}

}  // namespace
}  // namespace sornak
#endif
