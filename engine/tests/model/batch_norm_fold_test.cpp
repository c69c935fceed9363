// The load-time fold of batch norms into a per-channel scale and shift, against numpy, and the
// statistics it refuses to read.
#include "model/batch_norm_fold.h"

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/backend.h"
#include "support/gguf_writer.h"
#include "support/numpy_ref.h"

namespace sornak::test {
namespace {

// Builds small batch-norm statistics in CPU memory and folds them by two routes, from plain float
// arrays and from ggml tensors. The arrays and the tensors hold the same numbers, so the array
// route is checked against numpy within a tolerance and the tensor route against the array route
// bit for bit. The refusal cases reuse the same builder, spoil one condition each, and check that
// the output vectors survive a failed call.
constexpr int64_t kChannels = 37;

// Four statistics tensors in one CPU buffer, filled with the given values.
struct Statistics {
    // Owns the tensor descriptors that bn points to, so bn is valid only while this object lives;
    // the buffer, declared later, is freed first.
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    BatchNormTensors bn;
    std::vector<float> gamma, beta, mean, var;

    explicit Statistics(int64_t n, ggml_type var_type = GGML_TYPE_F32) {
        // The context has room for exactly four descriptors and allocates no data (the final
        // true); the values live in the backend buffer allocated below.
        ctx.reset(ggml_init({ggml_tensor_overhead() * 4, nullptr, true}));
        bn.weight = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
        bn.bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
        bn.running_mean = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, n);
        bn.running_var = ggml_new_tensor_1d(ctx.get(), var_type, n);
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu_backend()));
        const size_t count = static_cast<size_t>(n);
        gamma = random_values(count, 1, 2.0f);
        beta = random_values(count, 2, 1.0f);
        mean = random_values(count, 3, 3.0f);
        var = random_values(count, 4, 1.0f);
        for (float & v : var) v = v * v * 4.0f;  // 0 included: the ε keeps the scale finite
        // Pins the edge case whatever the random draw: with variance 0 the scale is gamma /
        // sqrt(1e-5), about 316 times gamma.
        var[0] = 0.0f;
        for (auto [t, v] : {std::pair{bn.weight, &gamma}, {bn.bias, &beta}, {bn.running_mean, &mean}})
            ggml_backend_tensor_set(t, v->data(), 0, ggml_nbytes(t));
        // A variance tensor of another type stays unwritten, as var holds 32-bit floats; such a
        // tensor serves only the case that expects a refusal.
        if (var_type == GGML_TYPE_F32)
            ggml_backend_tensor_set(bn.running_var, var.data(), 0, ggml_nbytes(bn.running_var));
    }
};

TEST(BatchNormFold, ScaleAndShiftMatchNumpy) {
    const Statistics s(kChannels);
    std::vector<float> host_scale(kChannels), host_shift(kChannels), scale, shift;
    fold_batch_norm(s.gamma.data(), s.beta.data(), s.mean.data(), s.var.data(), kChannels, host_scale.data(),
                    host_shift.data());
    ASSERT_TRUE(fold_batch_norm_tensors(s.bn, kChannels, &scale, &shift));
    const auto ref = run_numpy(R"(
i = inputs
scale = i['gamma'] / np.sqrt(i['var'] + 1e-5)
outputs['scale'] = scale
outputs['shift'] = i['beta'] - i['mean'] * scale
)",
                               {{"gamma", {{kChannels}, s.gamma}},
                                {"beta", {{kChannels}, s.beta}},
                                {"mean", {{kChannels}, s.mean}},
                                {"var", {{kChannels}, s.var}}});
    expect_close(host_scale, ref.at("scale").data, 1e-6f, 1e-6f, "host scale");
    expect_close(host_shift, ref.at("shift").data, 1e-6f, 1e-6f, "host shift");
    // Exact equality also checks the length: both vectors start empty and must come back with 37
    // entries.
    EXPECT_EQ(scale, host_scale);
    EXPECT_EQ(shift, host_shift);
}

TEST(BatchNormFold, RefusesStatisticsItCannotRead) {
    struct Case {
        const char * what;
        int64_t tensor_channels;
        int64_t asked_channels;
        ggml_type var_type;
        bool drop_mean;
    };
    // The first case asks for 38 channels of tensors that hold 37; the second asks for 0 of
    // otherwise valid ones.
    for (const Case c : {Case{"fewer channels than asked", kChannels, kChannels + 1, GGML_TYPE_F32, false},
                         Case{"no channel", kChannels, 0, GGML_TYPE_F32, false},
                         Case{"an F16 variance", kChannels, kChannels, GGML_TYPE_F16, false},
                         Case{"a missing mean", kChannels, kChannels, GGML_TYPE_F32, true}}) {
        SCOPED_TRACE(c.what);
        Statistics s(c.tensor_channels, c.var_type);
        if (c.drop_mean) s.bn.running_mean = nullptr;
        // The single 7 is a marker: a refusal that resized or overwrote either output would fail
        // the comparisons below.
        std::vector<float> scale = {7.0f}, shift = {7.0f};
        EXPECT_FALSE(fold_batch_norm_tensors(s.bn, c.asked_channels, &scale, &shift));
        EXPECT_EQ(scale, std::vector<float>{7.0f});
        EXPECT_EQ(shift, std::vector<float>{7.0f});
    }
}

}  // namespace
}  // namespace sornak::test
