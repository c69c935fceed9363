// The encoder-decoder cache record: sizes of the single and batched forms, refusal of other
// element types, which shapes a run may reuse, and that a rewind forgets what was written.
#include "graph/encdec_kv_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/backend.h"
#include "support/log_capture.h"

namespace sornak::test {
namespace {

TEST(EncDecKvCache, SizesFollowContextCrossLengthLayersAndBatch) {
    struct Case {
        int32_t n_ctx, t_enc, d, layers, batch;
        ggml_type type;
    };
    for (const Case c : {Case{16, 5, 8, 2, 1, GGML_TYPE_F32}, Case{16, 5, 8, 2, 3, GGML_TYPE_F16},
                         Case{7, 1, 4, 1, 2, GGML_TYPE_F32}}) {
        EncDecKvCache cache;
        ASSERT_TRUE(encdec_kv_cache_init_batched(&cache, "test", cpu_backend(), c.n_ctx, c.t_enc, c.d, c.layers,
                                                 c.batch, c.type));
        EXPECT_EQ(ggml_nelements(cache.k_self), int64_t{c.n_ctx} * c.d * c.layers * c.batch);
        EXPECT_EQ(ggml_nelements(cache.v_self), ggml_nelements(cache.k_self));
        EXPECT_EQ(ggml_nelements(cache.k_cross), int64_t{c.t_enc} * c.d * c.layers * c.batch);
        EXPECT_EQ(ggml_nelements(cache.v_cross), ggml_nelements(cache.k_cross));
        EXPECT_EQ(cache.k_self->type, c.type);
        EXPECT_EQ(cache.batch, c.batch);
        EXPECT_EQ(cache.n_ctx, c.n_ctx);
        EXPECT_EQ(cache.T_enc, c.t_enc);
        encdec_kv_cache_free(&cache);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.ctx, nullptr);
    }
}

TEST(EncDecKvCache, OtherElementTypesAreRefusedWithTheOwnersName) {
    LogCapture log;
    EncDecKvCache cache;
    EXPECT_FALSE(encdec_kv_cache_init(&cache, "owner", cpu_backend(), 8, 4, 8, 1, GGML_TYPE_Q8_0));
    EXPECT_FALSE(encdec_kv_cache_init_batched(&cache, "owner", cpu_backend(), 8, 4, 8, 1, 2, GGML_TYPE_Q4_0));
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_TRUE(log.contains("3 owner kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_TRUE(log.contains("3 owner kv_cache(batched): unsupported kv_type"));
}

// A batch leaves a cache of several sequences whose cross length may equal the next single run's:
// reusing it on the cross length alone would lay the single run over the batched slabs.
TEST(EncDecKvCache, ReuseNeedsTheSameSequenceCountCrossLengthAndContext) {
    EncDecKvCache cache;
    EXPECT_FALSE(encdec_kv_cache_fits(cache, 1, 5, 16));  // nothing made yet
    ASSERT_TRUE(encdec_kv_cache_init_batched(&cache, "test", cpu_backend(), 16, 5, 8, 2, 4, GGML_TYPE_F32));
    struct Case {
        int32_t batch, t_enc, n_ctx;
        bool fits;
    };
    for (const Case c : {Case{4, 5, 16, true}, Case{1, 5, 16, false}, Case{4, 6, 16, false}, Case{4, 5, 32, false}}) {
        EXPECT_EQ(encdec_kv_cache_fits(cache, c.batch, c.t_enc, c.n_ctx), c.fits)
            << c.batch << " " << c.t_enc << " " << c.n_ctx;
    }
    // Making a new cache over an old one replaces it.
    ASSERT_TRUE(encdec_kv_cache_init(&cache, "test", cpu_backend(), 16, 5, 8, 2, GGML_TYPE_F32));
    EXPECT_TRUE(encdec_kv_cache_fits(cache, 1, 5, 16));
    EXPECT_FALSE(encdec_kv_cache_fits(cache, 4, 5, 16));
    encdec_kv_cache_free(&cache);
}

TEST(EncDecKvCache, RewindForgetsPositionsAndOptionallyZeroesTheRows) {
    EncDecKvCache cache;
    ASSERT_TRUE(encdec_kv_cache_init(&cache, "test", cpu_backend(), 4, 2, 2, 1, GGML_TYPE_F32));
    const std::vector<float> ones(static_cast<size_t>(ggml_nelements(cache.k_self)), 1.0f);
    std::vector<float> back(ones.size());
    for (const bool clear : {false, true}) {
        ggml_backend_tensor_set(cache.k_self, ones.data(), 0, ggml_nbytes(cache.k_self));
        cache.n_past = cache.n_written = 3;
        cache.cross_ready = true;
        encdec_kv_cache_rewind(&cache, clear);
        EXPECT_EQ(cache.n_past, 0);
        EXPECT_EQ(cache.n_written, 0);
        EXPECT_FALSE(cache.cross_ready);
        ggml_backend_tensor_get(cache.k_self, back.data(), 0, ggml_nbytes(cache.k_self));
        EXPECT_EQ(back[0], clear ? 0.0f : 1.0f);
    }
    encdec_kv_cache_free(&cache);
}

}  // namespace
}  // namespace sornak::test
