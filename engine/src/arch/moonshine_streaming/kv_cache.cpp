/*
 * Puts the core's encoder-decoder cache under this architecture's owner name. The init and free
 * functions only forward, while the two that reuse a session's cache also take the decoder's
 * width, layer count and primary back end from the model. The single-sequence path fixes the
 * context at max_position and derives the element type from the session; the batched path leaves
 * context, sequence count and type to its caller.
 */
#include "arch/moonshine_streaming/kv_cache.h"

#include "arch/moonshine_streaming/model.h"
#include "core/log.h"

namespace sornak::moonshine_streaming {
namespace {

constexpr const char * kOwner = "moonshine_streaming";

}  // namespace

bool kv_cache_init(KvCaches * caches, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    return encdec_kv_cache_init(caches, kOwner, backend, n_ctx, n_cross, d_model, n_layers, type);
}

bool kv_cache_init_batched(KvCaches * caches, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, ggml_type type) {
    return encdec_kv_cache_init_batched(caches, kOwner, backend, n_ctx, n_cross, d_model, n_layers, n_seq, type);
}

void kv_cache_free(KvCaches * caches) { encdec_kv_cache_free(caches); }

sornak_status kv_cache_prepare(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int32_t frames) {
    const HParams & hp = m.hparams;
    // Every setting other than F16 selects 32-bit floats.
    const ggml_type type = s.kv_type == SORNAK_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // A batch leaves caches of several sequences and a shorter context: only an exact shape is kept.
    if (!encdec_kv_cache_ensure(&s.kv, kOwner, m.backends.primary, hp.max_position, frames, hp.dec_d_model,
                                hp.dec_n_layers, 1, type, false)) {
        log_message(kLogError, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

// Unlike kv_cache_prepare, this adds no log line and returns a plain bool, so the caller has to
// choose the status to report.
bool kv_cache_ensure_batched(MoonshineStreamingSession & s, const MoonshineStreamingModel & m, int32_t n_ctx,
                             int32_t frames, int32_t n_seq, ggml_type type) {
    const HParams & hp = m.hparams;
    return encdec_kv_cache_ensure(&s.kv, kOwner, m.backends.primary, n_ctx, frames, hp.dec_d_model, hp.dec_n_layers,
                                  n_seq, type, true);
}

}  // namespace sornak::moonshine_streaming
