// The whisper session: the set-up hook (architecture check, parameters, flash switches), the
// decoder cache in its single form (cross rows rounded up to 256) and batched form ("_b" tensors,
// exact cross rows), and the encoder output buffer.
#include "arch/whisper/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arch/whisper/model.h"
#include "graph/graph_fixture.h"
#include "model/arch_descriptors.h"
#include "support/backend.h"
#include "support/handles.h"
#include "support/log_capture.h"

namespace sornak::whisper {
namespace {

using SessionPtr = std::unique_ptr<sornak_session, test::SessionFree>;

TEST(WhisperSession, InitContextTakesTheParametersAndTheFlashSwitches) {
    WhisperModel model;
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.n_threads = 3;
    params.kv_type = SORNAK_KV_F16;
    struct Case {
        const char * no_flash;
        const char * force_flash;
        bool flash;
    };
    // The no-flash switch alone turns flash off for encoder and decoder, and the force switch
    // outweighs it. The value counts, not mere presence: "0" leaves flash on.
    for (const Case c :
         {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{"1", "1", true}, Case{"0", nullptr, true}}) {
        SCOPED_TRACE(std::string(c.no_flash ? c.no_flash : "-") + " " + (c.force_flash ? c.force_flash : "-"));
        // Both variables must be in place before init_context, which settles the two flash flags;
        // they last for one case.
        const test::ScopedEnv no("SORNAK_NO_FLASH", c.no_flash);
        const test::ScopedEnv force("SORNAK_FORCE_FLASH", c.force_flash);
        sornak_session * raw = nullptr;
        ASSERT_EQ(init_context(&model, &params, &raw), SORNAK_STATUS_OK);
        // The session comes back as a raw pointer that the caller must free, so it is handed to
        // its owner at once and a failing ASSERT below cannot leak it.
        SessionPtr session(raw);
        auto * s = dynamic_cast<WhisperSession *>(raw);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->model, &model);
        EXPECT_EQ(s->n_threads, 3);
        EXPECT_EQ(s->kv_type, SORNAK_KV_F16);
        EXPECT_EQ(s->flash_encoder, c.flash);
        EXPECT_EQ(s->flash_decoder, c.flash);
        EXPECT_EQ(s->kv.batch, 1);
        // Set-up allocates no cache: the batch is already 1, but the buffer stays null and the
        // compute context has size 0.
        EXPECT_EQ(s->kv.buffer, nullptr);
        EXPECT_EQ(s->compute_ctx_size, 0u);
    }
}

TEST(WhisperSession, InitContextRefusesAnotherArchitecture) {
    WhisperModel model;
    model.descriptor = &canary::arch_ops;
    // The test only compares this address and does not use it as a session. Being non-null, it
    // tells an untouched output from one that was reset to null.
    sornak_session * marker = reinterpret_cast<sornak_session *>(&model);
    sornak_session * out = marker;
    EXPECT_EQ(init_context(&model, nullptr, &out), SORNAK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, marker);  // left as the caller set it
}

TEST(WhisperSession, SingleCacheRoundsTheCrossRowsUp) {
    struct Case {
        int32_t n_audio_ctx, cross_rows;
        ggml_type type;
    };
    // Cross rows go up to the next multiple of 256: 1500 becomes 6 × 256 = 1536, 257 becomes 512,
    // and 256 stays as it is. T_enc keeps the exact length, so the two fields must not be used for
    // one another.
    for (const Case c : {Case{1500, 1536, GGML_TYPE_F16}, Case{256, 256, GGML_TYPE_F32}, Case{1, 256, GGML_TYPE_F32},
                         Case{257, 512, GGML_TYPE_F16}}) {
        SCOPED_TRACE(c.n_audio_ctx);
        WhisperKvCache cache;
        ASSERT_TRUE(kv_cache_init(&cache, test::cpu_backend(), 16, c.n_audio_ctx, 8, 2, c.type));
        EXPECT_EQ(cache.T_enc, c.n_audio_ctx);
        EXPECT_EQ(cache.cross_rows, c.cross_rows);
        EXPECT_EQ(cache.n_ctx, 16);
        EXPECT_EQ(cache.batch, 1);
        // State size 8, 2 layers and 16 positions; the self-attention rows are not rounded, unlike
        // the cross rows in the next check.
        EXPECT_EQ(ggml_nelements(cache.k_self), int64_t{8} * 2 * 16);
        EXPECT_EQ(ggml_nelements(cache.v_cross), int64_t{8} * 2 * c.cross_rows);
        EXPECT_EQ(cache.k_cross->type, c.type);
        EXPECT_EQ(std::string(ggml_get_name(cache.k_self)), "kv_self_k");
        EXPECT_EQ(std::string(ggml_get_name(cache.v_cross)), "kv_cross_v");
        EXPECT_FALSE(cache.cross_ready);
        EXPECT_EQ(cache.n_past, 0);
        // Freeing also resets the fields, so a freed cache does not report its old sizes.
        kv_cache_free(&cache);
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.cross_rows, 0);
    }
}

TEST(WhisperSession, BatchedCacheKeepsExactCrossRowsUnderItsOwnNames) {
    WhisperKvCache cache;
    // One sequence is the single cache, names and rounding included.
    ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, 300, 8, 2, 1, GGML_TYPE_F32));
    // 300 rounds up to 2 × 256 = 512 here, while the batch of three below keeps 300.
    EXPECT_EQ(cache.cross_rows, 512);
    EXPECT_EQ(std::string(ggml_get_name(cache.k_cross)), "kv_cross_k");

    // The cache still holds the single form from above and is not freed first; set-up replaces it,
    // sizes and names included.
    ASSERT_TRUE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, 300, 8, 2, 3, GGML_TYPE_F16));
    EXPECT_EQ(cache.batch, 3);
    EXPECT_EQ(cache.cross_rows, 300);
    // All sequences share one tensor, so the element count gains the batch as a factor of 3.
    EXPECT_EQ(ggml_nelements(cache.k_self), int64_t{8} * 2 * 16 * 3);
    EXPECT_EQ(ggml_nelements(cache.k_cross), int64_t{8} * 2 * 300 * 3);
    for (const ggml_tensor * t : {cache.k_self, cache.v_self, cache.k_cross, cache.v_cross}) {
        const std::string name = ggml_get_name(t);
        EXPECT_EQ(name.substr(name.size() - 2), "_b") << name;
    }
    kv_cache_free(&cache);

    test::LogCapture log;
    // The cache was freed just before, so the null buffer at the end shows that a refused type
    // leaves nothing allocated.
    EXPECT_FALSE(kv_cache_init_batched(&cache, test::cpu_backend(), 16, 4, 8, 1, 2, GGML_TYPE_Q8_0));
    EXPECT_FALSE(kv_cache_init(&cache, test::cpu_backend(), 16, 4, 8, 1, GGML_TYPE_Q4_0));
    // The messages give the type as ggml's number: 8 is GGML_TYPE_Q8_0 and 2 is GGML_TYPE_Q4_0.
    EXPECT_TRUE(log.contains("3 whisper kv_cache(batched): unsupported kv_type=8"));
    EXPECT_TRUE(log.contains("3 whisper kv_cache: unsupported kv_type=2 (only F16/F32)"));
    EXPECT_EQ(cache.buffer, nullptr);
}

TEST(WhisperSession, EncoderOutputIsRemadeForEachShape) {
    EncoderOutput out;
    ASSERT_TRUE(enc_out_init(&out, test::cpu_backend(), 16, 10));
    EXPECT_EQ(std::string(ggml_get_name(out.tensor)), "enc_out");
    EXPECT_EQ(out.tensor->type, GGML_TYPE_F32);
    EXPECT_EQ(out.tensor->ne[0], 16);
    EXPECT_EQ(out.tensor->ne[1], 10);
    // The second call works on an output that is still allocated: the tensor is remade with 20
    // columns, and the caller need not free it in between.
    ASSERT_TRUE(enc_out_init(&out, test::cpu_backend(), 16, 20));
    EXPECT_EQ(out.tensor->ne[1], 20);
    EXPECT_EQ(out.n_ctx, 20);
    EXPECT_NE(out.buffer, nullptr);
    enc_out_free(&out);
    EXPECT_EQ(out.tensor, nullptr);
    EXPECT_EQ(out.n_state, 0);
}

}  // namespace
}  // namespace sornak::whisper
