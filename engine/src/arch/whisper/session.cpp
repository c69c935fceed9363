/*
 * Creates the session and manages the back-end memory it keeps between runs. The cache functions
 * pass on to the shared encoder-decoder cache with this architecture's options, while the encoder
 * output is built here as one tensor with its own context and buffer. init_context allocates
 * neither; the destructor releases both.
 */
#include "arch/whisper/session.h"

#include <ggml-alloc.h>

#include <memory>

#include "arch/whisper/model.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::whisper {
namespace {

constexpr const char * kOwner = "whisper";

EncDecKvOptions cache_options() {
    EncDecKvOptions o;
    o.cross_multiple = kCrossRowMultiple;
    o.batched_suffix = "_b";
    o.log_batched_failures = true;
    return o;
}

}  // namespace

WhisperSession::~WhisperSession() {
    kv_cache_free(&kv);
    enc_out_free(&enc_out);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    // The unique_ptr owns the session until release, so an exception in between frees it, and the
    // caller's pointer is written on success alone.
    auto session = std::make_unique<WhisperSession>();
    session->model = model;
    session->take_params(params);
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

bool kv_cache_init(WhisperKvCache * cache, ggml_backend_t backend, int32_t n_text_ctx, int32_t n_audio_ctx,
                   int32_t d_model, int32_t n_layers, ggml_type type) {
    return encdec_kv_cache_init(cache, kOwner, backend, n_text_ctx, n_audio_ctx, d_model, n_layers, type,
                                cache_options());
}

bool kv_cache_init_batched(WhisperKvCache * cache, ggml_backend_t backend, int32_t n_text_ctx, int32_t n_audio_ctx,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type) {
    // The element type is checked here for several sequences only; a single one follows the rules
    // of kv_cache_init.
    if (n_seq > 1 && type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_message(kLogError, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    return encdec_kv_cache_init_batched(cache, kOwner, backend, n_text_ctx, n_audio_ctx, d_model, n_layers, n_seq, type,
                                        cache_options());
}

void kv_cache_free(WhisperKvCache * cache) { encdec_kv_cache_free(cache); }

void enc_out_free(EncoderOutput * out) {
    // The buffer goes before the context that holds the tensor's description. Resetting the record
    // afterwards leaves no dangling pointers, which matters because enc_out_init and the
    // destructor call this on the same record.
    buffer_free_contained(out->buffer);
    if (out->ctx) ggml_free(out->ctx);
    *out = EncoderOutput{};
}

bool enc_out_init(EncoderOutput * out, ggml_backend_t backend, int32_t n_state, int32_t n_ctx) {
    enc_out_free(out);
    // The context has room for one tensor's description and, with no_alloc set, none for its data.
    // The data lives in the back-end buffer: 1280 × 1500 F32 values take 7,680,000 bytes there.
    ggml_context * ctx = ggml_init({ggml_tensor_overhead() + 256, nullptr, true});
    if (!ctx) {
        log_message(kLogError, "whisper enc_out: ggml_init failed");
        return false;
    }
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_state, n_ctx);
    ggml_set_name(t, "enc_out");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        log_message(kLogError, "whisper enc_out: buffer alloc failed");
        // The record does not own the context yet, so it has to be freed here or it would leak.
        ggml_free(ctx);
        return false;
    }
    *out = EncoderOutput{t, ctx, buffer, n_state, n_ctx};
    return true;
}

}  // namespace sornak::whisper
