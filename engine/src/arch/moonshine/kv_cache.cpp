/*
 * Puts moonshine's owner name on the shared encoder-decoder cache functions and derives the cache
 * shape from the hyper-parameters. A single run asks for one sequence of max_position rows, a
 * batch for n_seq sequences of batched_context rows. Both go through encdec_kv_cache_ensure, and
 * its failure is logged and returned as OUT_OF_MEMORY.
 */
#include "arch/moonshine/kv_cache.h"

#include "core/log.h"

namespace sornak::moonshine {
namespace {

constexpr const char * kOwner = "moonshine";

}  // namespace

bool kv_cache_init(MoonshineKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
    return encdec_kv_cache_init(cache, kOwner, backend, n_ctx, n_cross, d_model, n_layers, type);
}

bool kv_cache_init_batched(MoonshineKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, kOwner, backend, n_ctx, n_cross, d_model, n_layers, n_seq, type);
}

void kv_cache_reset(MoonshineKvCache * cache) { encdec_kv_cache_free(cache); }

ggml_type kv_element_type(int32_t kv_type) { return kv_type == SORNAK_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Doubles from 64 until max_position fits: 194 goes 64, 128, 256 and gives 256, while 64 or less
// stays at 64. load_hparams limits max_position to 4096, so the doubling ends there at the latest
// and cannot overflow.
int32_t batched_context(const MoonshineHParams & hp) {
    int32_t n = 64;
    while (n < hp.max_position) n *= 2;
    return n;
}

sornak_status prepare_cache(MoonshineKvCache * cache, ggml_backend_t backend, const MoonshineHParams & hp,
                            int32_t n_cross, ggml_type type) {
    // A batch may have left a cache of the same cross length but several sequences or another
    // context: only an exact shape is kept.
    if (!encdec_kv_cache_ensure(cache, kOwner, backend, hp.max_position, n_cross, hp.dec_d_model, hp.dec_n_layers, 1,
                                type, false)) {
        log_message(kLogError, "moonshine run: KV cache allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

// With max_position 194 this asks for 256 rows per sequence where prepare_cache asks for 194, so a
// session that alternates between batches and single runs has its cache remade at each change.
sornak_status prepare_batched_cache(MoonshineKvCache * cache, ggml_backend_t backend, const MoonshineHParams & hp,
                                    int32_t n_cross, int32_t n_seq, ggml_type type) {
    if (!encdec_kv_cache_ensure(cache, kOwner, backend, batched_context(hp), n_cross, hp.dec_d_model, hp.dec_n_layers,
                                n_seq, type, true)) {
        log_message(kLogError, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine
