// The passes of a whisper run on a session: the encoder writes the session's own output buffer
// (remade for another shape), the cache is kept only at its exact shape, the run context is reused
// while it is big enough; and a legacy .bin file built from the same weights as a GGUF file gives
// the same encoder output and the same logits, pass after pass.
#include "arch/whisper/passes.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/handles.h"
#include "support/numpy_ref.h"
#include "support/whisper_twin.h"
#include "support/whisper_load.h"

namespace sornak::whisper {
namespace {

using test::WhisperFixture;
using SessionPtr = std::unique_ptr<sornak_session, test::SessionFree>;

SessionPtr new_session(sornak_model * model, int32_t kv_type = SORNAK_KV_DEFAULT) {
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.kv_type = kv_type;
    sornak_session * s = nullptr;
    EXPECT_EQ(init_context(model, &params, &s), SORNAK_STATUS_OK);
    return SessionPtr(s);
}

WhisperSession & whisper_session(const SessionPtr & s) { return *dynamic_cast<WhisperSession *>(s.get()); }

std::vector<float> read_tensor(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

int32_t argmax(const std::vector<float> & row) {
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// What the passes give for one model: the encoder output, the prompt's log-probabilities and the
// raw logits of two greedy steps.
struct Passes {
    std::vector<float> encoder, prompt, step1, step2;
};

Passes run_passes(sornak_model * model, const std::vector<float> & mel, int n_mels, int frames) {
    Passes out;
    const SessionPtr session = new_session(model);
    WhisperSession & s = whisper_session(session);
    const auto & m = *dynamic_cast<const WhisperModel *>(model);
    int t_enc = 0;
    EXPECT_EQ(run_encoder(s, m, mel.data(), n_mels, frames, false, &t_enc), SORNAK_STATUS_OK);
    if (t_enc == 0) return out;
    out.encoder = read_tensor(s.enc_out.tensor);
    EXPECT_EQ(prepare_kv_cache(s, m, t_enc), SORNAK_STATUS_OK);
    EXPECT_EQ(compute_cross_kv(s, m, t_enc), SORNAK_STATUS_OK);
    EXPECT_EQ(run_prompt(s, m, {3, 7, 1}, t_enc, &out.prompt), SORNAK_STATUS_OK);
    const int64_t vocab = m.hparams.decoder_vocab_size;
    const std::vector<float> last(out.prompt.end() - vocab, out.prompt.end());
    EXPECT_EQ(run_step(s, m, argmax(last), 3, t_enc, &out.step1), SORNAK_STATUS_OK);
    EXPECT_EQ(run_step(s, m, argmax(out.step1), 4, t_enc, &out.step2), SORNAK_STATUS_OK);
    EXPECT_EQ(s.kv.n_past, 5);
    s.finish_run();
    return out;
}

TEST(WhisperPasses, LegacyFileAndItsGgufTwinGiveTheSameLogits) {
    WhisperFixture f;
    f.n_mels = 80;  // what a legacy file may have
    f.n_fft = 400;
    f.ffn_dim = 4 * f.d_model;
    f.vocab_size = 51864;
    f.languages = {"en"};
    f.matrix_type = GGML_TYPE_F16;
    f.conv_type = GGML_TYPE_F16;
    const auto gguf = test::load_whisper(f);
    ASSERT_EQ(gguf.status, SORNAK_STATUS_OK);
    const auto legacy = test::load_whisper_bin(test::legacy_twin(f).bytes());
    ASSERT_EQ(legacy.status, SORNAK_STATUS_OK);
    EXPECT_EQ(legacy.model->variant, "whisper.en");

    const int frames = 2 * f.max_source_positions;
    const std::vector<float> mel = test::random_values(static_cast<size_t>(frames * f.n_mels), 21, 1.0f);
    const Passes a = run_passes(gguf.model.get(), mel, f.n_mels, frames);
    const Passes b = run_passes(legacy.model.get(), mel, f.n_mels, frames);
    ASSERT_EQ(a.encoder.size(), static_cast<size_t>(f.d_model * f.max_source_positions));
    ASSERT_EQ(a.prompt.size(), static_cast<size_t>(3 * f.vocab_size));
    test::expect_close(b.encoder, a.encoder, 1e-6f, 1e-6f, "encoder");
    test::expect_close(b.prompt, a.prompt, 1e-5f, 1e-6f, "prompt");
    test::expect_close(b.step1, a.step1, 1e-5f, 1e-6f, "step 1");
    test::expect_close(b.step2, a.step2, 1e-5f, 1e-6f, "step 2");
}

TEST(WhisperPasses, BuffersAreKeptWhileTheirShapeHolds) {
    WhisperFixture f;
    const auto l = test::load_whisper(f);
    ASSERT_EQ(l.status, SORNAK_STATUS_OK);
    const WhisperModel & m = l.m();
    const SessionPtr session = new_session(l.model.get(), SORNAK_KV_F32);
    WhisperSession & s = whisper_session(session);

    // The run context: a smaller request reuses it, a larger one replaces it, the end of a run
    // forgets it.
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{1} << 20));
    ggml_context * first = s.run_ctx;
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{1} << 19));
    EXPECT_EQ(s.run_ctx, first);
    EXPECT_EQ(s.compute_ctx_size, size_t{1} << 20);
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{1} << 21));
    EXPECT_EQ(s.compute_ctx_size, size_t{1} << 21);
    s.finish_run();
    EXPECT_EQ(s.compute_ctx_size, 0u);
    EXPECT_EQ(s.run_ctx, nullptr);

    // The encoder output follows the window's length.
    ggml_backend_buffer_t output = nullptr;
    int runs = 0;
    for (const int frames : {20, 12, 12}) {
        const std::vector<float> mel(static_cast<size_t>(frames * f.n_mels), 0.5f);
        int t_enc = 0;
        ASSERT_EQ(run_encoder(s, m, mel.data(), f.n_mels, frames, false, &t_enc), SORNAK_STATUS_OK);
        EXPECT_EQ(t_enc, frames / 2);
        EXPECT_EQ(s.n_audio_ctx, frames / 2);
        EXPECT_EQ(s.enc_out.n_ctx, frames / 2);
        EXPECT_EQ(s.perf.enc_compute.count, ++runs);
        if (runs == 3) {
            EXPECT_EQ(s.enc_out.buffer, output);  // same shape: the same buffer
        }
        output = s.enc_out.buffer;
    }
    s.finish_run();

    // The cache: kept for the same encoder length (by its exact length, not the rounded rows),
    // remade for another one.
    ASSERT_EQ(prepare_kv_cache(s, m, 6), SORNAK_STATUS_OK);
    EXPECT_EQ(s.kv.k_self->type, GGML_TYPE_F32);
    EXPECT_EQ(s.kv.n_ctx, f.max_target_positions);
    const ggml_backend_buffer_t kept = s.kv.buffer;
    ASSERT_EQ(prepare_kv_cache(s, m, 6), SORNAK_STATUS_OK);
    EXPECT_EQ(s.kv.buffer, kept);
    ASSERT_EQ(prepare_kv_cache(s, m, 7), SORNAK_STATUS_OK);
    EXPECT_EQ(s.kv.T_enc, 7);
    EXPECT_EQ(s.kv.cross_rows, 256);

    // Without a request the cache follows the decoder's storage.
    EXPECT_EQ(kv_element_type(m, SORNAK_KV_DEFAULT), GGML_TYPE_F32);
    EXPECT_EQ(kv_element_type(m, SORNAK_KV_F16), GGML_TYPE_F16);
    f.matrix_type = GGML_TYPE_Q8_0;
    f.ffn_dim = 32;
    f.d_model = 32;
    const auto q = test::load_whisper(f);
    ASSERT_EQ(q.status, SORNAK_STATUS_OK);
    EXPECT_EQ(kv_element_type(q.m(), SORNAK_KV_DEFAULT), GGML_TYPE_F16);
    EXPECT_EQ(kv_element_type(q.m(), SORNAK_KV_F32), GGML_TYPE_F32);
}

}  // namespace
}  // namespace sornak::whisper
