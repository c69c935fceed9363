// How a moonshine run gets its cache: the single form is kept only when its sequence count,
// cross length and context all fit (a batch leaves a cache of the same cross length behind), the
// batched form is sized by a power of two over max_position, and the messages name moonshine.
#include "arch/moonshine/kv_cache.h"

#include <gtest/gtest.h>

#include "support/backend.h"
#include "support/log_capture.h"

namespace sornak::moonshine {
namespace {

MoonshineHParams small_hparams(int32_t max_position) {
    MoonshineHParams hp;
    hp.dec_d_model = 8;
    hp.dec_n_layers = 2;
    hp.max_position = max_position;
    return hp;
}

TEST(MoonshineKvCache, BatchedContextIsAPowerOfTwoOfAtLeast64) {
    for (const auto [max_position, n_ctx] : {std::pair{1, 64}, {64, 64}, {65, 128}, {448, 512}, {4096, 4096}})
        EXPECT_EQ(batched_context(small_hparams(max_position)), n_ctx) << max_position;
}

TEST(MoonshineKvCache, ElementTypeIsF16OnlyWhenAsked) {
    EXPECT_EQ(kv_element_type(SORNAK_KV_F16), GGML_TYPE_F16);
    EXPECT_EQ(kv_element_type(SORNAK_KV_F32), GGML_TYPE_F32);
    EXPECT_EQ(kv_element_type(0), GGML_TYPE_F32);
}

TEST(MoonshineKvCache, SingleRunKeepsOnlyAnExactShape) {
    const MoonshineHParams hp = small_hparams(48);
    ggml_backend_t cpu = test::cpu_backend();
    MoonshineKvCache cache;

    ASSERT_EQ(prepare_cache(&cache, cpu, hp, 5, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.n_ctx, 48);
    EXPECT_EQ(cache.T_enc, 5);
    EXPECT_EQ(cache.batch, 1);
    EXPECT_EQ(ggml_nelements(cache.k_self), int64_t{48} * 8 * 2);

    // Same shape: kept and rewound.
    const ggml_backend_buffer_t first = cache.buffer;
    cache.n_past = cache.n_written = 7;
    cache.cross_ready = true;
    ASSERT_EQ(prepare_cache(&cache, cpu, hp, 5, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.buffer, first);
    EXPECT_EQ(cache.n_past, 0);
    EXPECT_FALSE(cache.cross_ready);

    // A batch of the same cross length, then a single run again: a one-sequence cache of the
    // single run's context, not the batch's slabs.
    ASSERT_EQ(prepare_batched_cache(&cache, cpu, hp, 5, 3, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.batch, 3);
    EXPECT_EQ(cache.n_ctx, 64);
    EXPECT_EQ(ggml_nelements(cache.k_cross), int64_t{5} * 8 * 2 * 3);
    ASSERT_EQ(prepare_cache(&cache, cpu, hp, 5, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.batch, 1);
    EXPECT_EQ(cache.n_ctx, 48);
    EXPECT_EQ(ggml_nelements(cache.k_self), int64_t{48} * 8 * 2);

    // Another cross length or element type: made anew.
    ASSERT_EQ(prepare_cache(&cache, cpu, hp, 6, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.T_enc, 6);
    ASSERT_EQ(prepare_cache(&cache, cpu, hp, 6, GGML_TYPE_F16), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.k_self->type, GGML_TYPE_F16);

    kv_cache_reset(&cache);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.batch, 1);
}

TEST(MoonshineKvCache, BatchedRunKeepsAFittingCacheAndClearsIt) {
    const MoonshineHParams hp = small_hparams(48);
    ggml_backend_t cpu = test::cpu_backend();
    MoonshineKvCache cache;
    ASSERT_EQ(prepare_batched_cache(&cache, cpu, hp, 4, 2, GGML_TYPE_F32), SORNAK_STATUS_OK);
    const float one = 1.0f;
    ggml_backend_tensor_set(cache.k_cross, &one, 0, sizeof one);
    const ggml_backend_buffer_t first = cache.buffer;
    ASSERT_EQ(prepare_batched_cache(&cache, cpu, hp, 4, 2, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.buffer, first);
    float back = -1.0f;
    ggml_backend_tensor_get(cache.k_cross, &back, 0, sizeof back);
    EXPECT_EQ(back, 0.0f);
    // Another batch size is another layout.
    ASSERT_EQ(prepare_batched_cache(&cache, cpu, hp, 4, 3, GGML_TYPE_F32), SORNAK_STATUS_OK);
    EXPECT_EQ(cache.batch, 3);
    kv_cache_reset(&cache);
}

TEST(MoonshineKvCache, RefusalsNameMoonshine) {
    test::LogCapture log;
    MoonshineKvCache cache;
    EXPECT_FALSE(kv_cache_init(&cache, test::cpu_backend(), 8, 4, 8, 1, GGML_TYPE_Q8_0));
    EXPECT_FALSE(kv_cache_init_batched(&cache, test::cpu_backend(), 8, 4, 8, 1, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains("3 moonshine kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_TRUE(log.contains("3 moonshine kv_cache(batched): unsupported kv_type"));
}

}  // namespace
}  // namespace sornak::moonshine
