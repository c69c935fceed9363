/*
 * Allocates, reuses and releases the four key/value tensors of a decoder cache, all held in one
 * zeroed back-end buffer. Both init functions check the element type and end in make_cache, which
 * frees what the record held, declares the tensors without data and then backs them with memory.
 * encdec_kv_cache_ensure serves repeated runs: it rewinds a cache that matches or replaces one
 * that does not. The record owns its context and buffer, and its counters start over at each init
 * and rewind.
 */
#include "graph/encdec_kv_cache.h"

#include <ggml-alloc.h>

#include <string>

#include "backend/teardown.h"
#include "core/log.h"
#include "graph/cache_geometry.h"

namespace sornak {
namespace {

bool supported(ggml_type type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16; }

// The sum is taken in 64 bits so that it cannot overflow before the division. With n = 1500 and a
// multiple of 64, 1563 / 64 gives 24 and the result is 1536; a multiple of 1 or less leaves n
// unchanged.
int32_t round_up(int32_t n, int32_t multiple) {
    if (multiple <= 1) return n;
    return static_cast<int32_t>((int64_t{n} + multiple - 1) / multiple * multiple);
}

// The four tensors and their buffer, cleared; false (logged when `say`) when they cannot be made.
bool make_cache(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                int32_t cross_rows, int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type,
                const char * suffix, bool say) {
    // The record's old pointers are read here, so it must be default-initialised or hold an
    // earlier cache, not raw memory.
    encdec_kv_cache_free(cache);
    const std::string label = std::string(owner) + (batch > 1 ? " kv_cache(batched)" : " kv_cache");
    const int64_t element = static_cast<int64_t>(ggml_type_size(type));
    // Self and cross tensors differ in their row count, so each shape is checked, before anything
    // is allocated.
    if (!cache_geometry_ok(label.c_str(), n_ctx, {d_model, n_layers, batch}, element) ||
        !cache_geometry_ok(label.c_str(), cross_rows, {d_model, n_layers, batch}, element))
        return false;
    // Space for four tensor headers and some slack. The last field is no_alloc: the context holds
    // metadata only, and the values live in the back-end buffer.
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (!ctx) {
        if (say) log_message(kLogError, "%s kv_cache%s: ggml_init failed", owner, batch > 1 ? "(batched)" : "");
        return false;
    }
    // Widening the first factor makes the whole product 64-bit: 24 layers × 448 positions × 1024
    // values × 256 sequences is 2,818,572,288, beyond an int32_t.
    const int64_t self = int64_t{n_layers} * n_ctx * d_model * batch;
    const int64_t cross = int64_t{n_layers} * cross_rows * d_model * batch;
    cache->k_self = ggml_new_tensor_1d(ctx, type, self);
    cache->v_self = ggml_new_tensor_1d(ctx, type, self);
    cache->k_cross = ggml_new_tensor_1d(ctx, type, cross);
    cache->v_cross = ggml_new_tensor_1d(ctx, type, cross);
    for (auto [t, name] : {std::pair{cache->k_self, "kv_self_k"}, std::pair{cache->v_self, "kv_self_v"},
                           std::pair{cache->k_cross, "kv_cross_k"}, std::pair{cache->v_cross, "kv_cross_v"}})
        ggml_set_name(t, (std::string(name) + suffix).c_str());
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        if (say) log_message(kLogError, "%s kv_cache%s: buffer alloc failed", owner, batch > 1 ? "(batched)" : "");
        // The record does not own ctx yet, so it is freed here by hand; the reset then drops the
        // four tensor pointers, which would otherwise point into the freed context.
        ggml_free(ctx);
        *cache = EncDecKvCache{};
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    // Ownership passes to the record only now that both the context and the buffer exist.
    cache->ctx = ctx;
    cache->buffer = buffer;
    cache->n_ctx = n_ctx;
    cache->T_enc = T_enc;
    cache->cross_rows = cross_rows;
    cache->batch = batch;
    encdec_kv_cache_rewind(cache, false);
    return true;
}

}  // namespace

bool encdec_kv_cache_init(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                          int32_t T_enc, int32_t d_model, int32_t n_layers, ggml_type type,
                          const EncDecKvOptions & options) {
    if (!supported(type)) {
        log_message(kLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", owner, static_cast<int>(type));
        return false;
    }
    // Only the tensors are sized by the rounded count; the record keeps T_enc as it was passed,
    // beside cross_rows.
    const int32_t rows = round_up(T_enc, options.cross_multiple);
    if (!make_cache(cache, owner, backend, n_ctx, T_enc, rows, d_model, n_layers, 1, type, "", true)) return false;
    // Keys and values are the same size, so each key tensor is counted twice.
    const double mb = static_cast<double>(2 * ggml_nbytes(cache->k_self) + 2 * ggml_nbytes(cache->k_cross)) / 1048576.0;
    log_message(kLogInfo,
                "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                owner, mb, ggml_type_name(type), n_ctx, n_layers, rows, n_layers);
    return true;
}

bool encdec_kv_cache_init_batched(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                                  int32_t T_enc, int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type,
                                  const EncDecKvOptions & options) {
    if (batch <= 1) return encdec_kv_cache_init(cache, owner, backend, n_ctx, T_enc, d_model, n_layers, type, options);
    if (!supported(type)) {
        log_message(kLogError, "%s kv_cache(batched): unsupported kv_type", owner);
        return false;
    }
    // T_enc is passed for the cross rows too: cross_multiple is not applied to a multi-sequence
    // cache.
    return make_cache(cache, owner, backend, n_ctx, T_enc, T_enc, d_model, n_layers, batch, type,
                      options.batched_suffix, options.log_batched_failures);
}

void encdec_kv_cache_free(EncDecKvCache * cache) {
    buffer_free_contained(cache->buffer);
    if (cache->ctx) ggml_free(cache->ctx);
    *cache = EncDecKvCache{};
}

bool encdec_kv_cache_fits(const EncDecKvCache & cache, int32_t batch, int32_t T_enc, int32_t n_ctx) {
    // The buffer test comes first, so an empty record fits nothing. The element type is not
    // compared here; encdec_kv_cache_ensure adds that.
    return cache.buffer && cache.batch == batch && cache.T_enc == T_enc && cache.n_ctx == n_ctx;
}

void encdec_kv_cache_rewind(EncDecKvCache * cache, bool clear) {
    // Without `clear` the old values stay in the buffer, and only the reset counters and flag say
    // that they no longer count.
    if (clear && cache->buffer) ggml_backend_buffer_clear(cache->buffer, 0);
    cache->n_past = cache->n_written = 0;
    cache->cross_ready = false;
}

bool encdec_kv_cache_ensure(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                            int32_t T_enc, int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type,
                            bool clear) {
    // A true result from the fit test implies a buffer, hence a k_self that can be read for its
    // type.
    if (encdec_kv_cache_fits(*cache, batch, T_enc, n_ctx) && cache->k_self->type == type) {
        encdec_kv_cache_rewind(cache, clear);
        return true;
    }
    encdec_kv_cache_free(cache);
    // Default options apply: no rounding of the cross rows, and a failed allocation of a
    // multi-sequence cache goes unlogged by make_cache, so the caller has to report it.
    return encdec_kv_cache_init_batched(cache, owner, backend, n_ctx, T_enc, d_model, n_layers, batch, type);
}

}  // namespace sornak
