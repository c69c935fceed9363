// The decoder key/value cache of the encoder-decoder architectures: self keys and values per
// decoder layer and position, cross keys and values per layer and encoder frame, for one or more
// sequences, in one back-end buffer.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace sornak {

// Layer l's slab starts at l × batch × n_ctx × d (self) or l × batch × cross_rows × d (cross);
// sequence b at b × n_ctx × d (or b × cross_rows × d) within it; a position (or frame) is a run of
// d values.
struct EncDecKvCache {
    ggml_tensor * k_self = nullptr;
    ggml_tensor * v_self = nullptr;
    ggml_tensor * k_cross = nullptr;
    ggml_tensor * v_cross = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_written = 0;
    int32_t T_enc = 0;
    int32_t cross_rows = 0;  // cross frames held per sequence: T_enc, or more when rounded up
    int32_t batch = 1;
    bool cross_ready = false;
};

// What an architecture may change of the shared cache.
struct EncDecKvOptions {
    // A single sequence's cross rows are T_enc rounded up to a multiple of this, so that encoder
    // lengths that differ a little keep the same cross slabs.
    int32_t cross_multiple = 1;
    // Appended to the tensor names of a multi-sequence cache.
    const char * batched_suffix = "";
    // A multi-sequence cache that cannot be made says why, as a single one does.
    bool log_batched_failures = false;
};

// Element type GGML_TYPE_F32 or GGML_TYPE_F16; the buffer is cleared to zero. False (logged at
// error level, prefixed with `owner`) when the type is another or the cache cannot be made; the
// size is logged at info level on success.
bool encdec_kv_cache_init(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                          int32_t T_enc, int32_t d_model, int32_t n_layers, ggml_type type,
                          const EncDecKvOptions & options = {});
// The same with every size multiplied by `batch` (≥ 2), without the size report and with only
// the type refusal logged; a batch of 1 or less is encdec_kv_cache_init.
bool encdec_kv_cache_init_batched(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                                  int32_t T_enc, int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type,
                                  const EncDecKvOptions & options = {});
// Frees the buffer and the context; the record is back to its empty state.
void encdec_kv_cache_free(EncDecKvCache * cache);

// Whether an existing cache has exactly this shape, so a run may reuse it: the sequence count and
// context matter as much as the cross length, since the slabs are laid out by all three.
bool encdec_kv_cache_fits(const EncDecKvCache & cache, int32_t batch, int32_t T_enc, int32_t n_ctx);
// Forgets what the cache holds (positions, cross rows), optionally zeroing the buffer too.
void encdec_kv_cache_rewind(EncDecKvCache * cache, bool clear);

// The cache a run needs: an existing one of exactly this shape and element type is kept (rewound,
// its buffer zeroed when `clear`), else it is replaced. False when a new one cannot be made (the
// record is then empty; the caller reports the failure).
bool encdec_kv_cache_ensure(EncDecKvCache * cache, const char * owner, ggml_backend_t backend, int32_t n_ctx,
                            int32_t T_enc, int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type,
                            bool clear);

}  // namespace sornak
