// The moonshine session's decoder key/value cache: the core's encoder-decoder cache under
// moonshine's names, and how a run gets one of the shape it needs.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "arch/moonshine/hparams.h"
#include "graph/encdec_kv_cache.h"
#include "sornak.h"

namespace sornak::moonshine {

using MoonshineKvCache = EncDecKvCache;

bool kv_cache_init(MoonshineKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(MoonshineKvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_seq, ggml_type type);
void kv_cache_reset(MoonshineKvCache * cache);

// F16 for a session asking for it, F32 otherwise.
ggml_type kv_element_type(int32_t kv_type);

// Self positions per sequence of a batched run's cache: the smallest power of two that is at
// least 64 and at least max_position.
int32_t batched_context(const MoonshineHParams & hp);

// A single-utterance cache of max_position positions and n_cross encoder frames, the one kept
// from an earlier run when its shape is exactly that (rewound, not cleared), else made anew.
// OK, or OUT_OF_MEMORY (logged) when it cannot be made.
sornak_status prepare_cache(MoonshineKvCache * cache, ggml_backend_t backend, const MoonshineHParams & hp,
                            int32_t n_cross, ggml_type type);
// The same for a batch of n_seq sequences of n_cross frames each, batched_context positions; a
// kept cache is cleared.
sornak_status prepare_batched_cache(MoonshineKvCache * cache, ggml_backend_t backend, const MoonshineHParams & hp,
                                    int32_t n_cross, int32_t n_seq, ggml_type type);

}  // namespace sornak::moonshine
