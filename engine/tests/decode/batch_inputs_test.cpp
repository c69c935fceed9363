#include "decode/batch_inputs.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <vector>

#include "backend/device_select.h"

namespace sornak {
namespace {

using Floats = std::vector<float>;

TEST(BatchInputsTest, PackFeatureBatchPadsEachUtterance) {
    // R = 2 rows per utterance; the second utterance is empty, the third fills t_max.
    const std::vector<Floats> features = {{1, 2, 3, 4}, {}, {5, 6, 7, 8, 9, 10}};
    Floats out = {42};
    pack_feature_batch(&out, features, {2, 0, 3}, 2, 3);
    EXPECT_EQ(out, (Floats{1, 2, 0, 3, 4, 0,  //
                           0, 0, 0, 0, 0, 0,  //
                           5, 6, 7, 8, 9, 10}));
    // A frame count that does not match the features leaves the utterance zero.
    pack_feature_batch(&out, {{1, 2, 3}}, {2}, 2, 3);
    EXPECT_EQ(out, Floats(6, 0.0f));
    pack_feature_batch(&out, {}, {}, 2, 3);
    EXPECT_TRUE(out.empty());
}

// Uploads a mask into a CPU tensor of [t_max, batch] and reads it back.
Floats uploaded(void (*upload)(ggml_tensor *, const std::vector<int> &, int, int), const std::vector<int> & lengths,
                int t_max) {
    ggml_backend_ptr cpu(init_cpu_backend());
    if (!cpu) throw std::runtime_error("no CPU back end");
    const int batch = static_cast<int>(lengths.size());
    ggml_context_ptr ctx(ggml_init({ggml_tensor_overhead() * 2, nullptr, true}));
    ggml_tensor * t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, t_max, batch);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    Floats sentinel(static_cast<size_t>(t_max) * batch, 7.0f);
    ggml_backend_tensor_set(t, sentinel.data(), 0, ggml_nbytes(t));
    upload(t, lengths, t_max, batch);
    Floats out(sentinel.size());
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
}

TEST(BatchInputsTest, MasksByValidLength) {
    const float P = kKeyMaskPadding;
    EXPECT_EQ(uploaded(upload_key_mask, {3, 5}, 5), (Floats{0, 0, 0, P, P, 0, 0, 0, 0, 0}));
    EXPECT_EQ(uploaded(upload_valid_mask, {3, 5}, 5), (Floats{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
    // A length beyond t_max masks nothing; zero or negative masks the whole row.
    EXPECT_EQ(uploaded(upload_key_mask, {9, 0, -2}, 2), (Floats{0, 0, P, P, P, P}));
    EXPECT_EQ(uploaded(upload_valid_mask, {9, 0, -2}, 2), (Floats{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(P, -1e30f);
    // No tensor: nothing to do.
    upload_key_mask(nullptr, {1}, 1, 1);
    upload_valid_mask(nullptr, {1}, 1, 1);
}

}  // namespace
}  // namespace sornak
