// The moonshine-streaming session's decoder caches: the core's encoder-decoder cache under this
// architecture's names.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "graph/encdec_kv_cache.h"
#include "sornak.h"

namespace sornak::moonshine_streaming {

using KvCaches = EncDecKvCache;

bool kv_cache_init(KvCaches * caches, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(KvCaches * caches, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, ggml_type type);
void kv_cache_free(KvCaches * caches);

}  // namespace sornak::moonshine_streaming
