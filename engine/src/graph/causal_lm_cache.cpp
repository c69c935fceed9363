// The decoder-only model's key/value cache, the causal mask of a prompt chunk, and the prompt
// chunk switch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/teardown.h"
#include "core/log.h"
#include "core/switches.h"
#include "graph/cache_geometry.h"
#include "graph/causal_lm.h"

namespace sornak {

namespace {

constexpr int32_t kDefaultPrefillChunk = 2048;
constexpr int32_t kMaxPrefillChunk = 32768;

// Builds the cache's two tensors; `op` names the log lines. On failure nothing stays allocated.
bool build_cache(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                 int32_t n_layer, int32_t n_seq, int32_t type, const char * op, const char * k_name,
                 const char * v_name) {
    // The type arrives as a plain integer, so it is checked before any cast to ggml_type. This
    // check and the geometry check run before anything is allocated, so a refusal has nothing to
    // undo.
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_message(kLogError, "causal_lm %s: unsupported kv_type=%d", op, type);
        return false;
    }
    const std::string owner = std::string("causal_lm ") + op;
    if (!cache_geometry_ok(owner.c_str(), n_ctx, {n_kv_head, head_dim, n_layer, n_seq},
                           static_cast<int64_t>(ggml_type_size(static_cast<ggml_type>(type)))))
        return false;
    // The last field is no_alloc: the context has room for the two tensor headers only, and their
    // data comes from the backend buffer below.
    ggml_context * ctx = ggml_init({2 * ggml_tensor_overhead() + 256, nullptr, true});
    if (!ctx) {
        log_message(kLogError, "causal_lm %s: ggml_init failed", op);
        return false;
    }
    // The product is taken in 64 bits: 131072 rows × 8 heads × 128 lanes × 32 layers is already
    // 2^32 elements.
    const int64_t n = static_cast<int64_t>(n_ctx) * n_kv_head * head_dim * n_layer * n_seq;
    ggml_tensor * k = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(type), n);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(type), n);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        log_message(kLogError, "causal_lm %s: buffer alloc failed", op);
        ggml_free(ctx);
        return false;
    }
    // Steps attend a fixed number of rows and hide the unwritten ones by mask. Zeros keep the
    // scores of those rows finite; a stray NaN would survive adding −inf and spoil the softmax.
    // The cache is assigned only after this, so a failed build leaves the caller's struct as it
    // was.
    ggml_backend_buffer_clear(buffer, 0);
    *cache = KvCache{k, v, ctx, buffer, n_ctx, 0, 0, n_seq};
    return true;
}

}  // namespace

int32_t prefill_chunk_size() {
    const char * value = std::getenv("SORNAK_PREFILL_CHUNK");
    if (!value) return kDefaultPrefillChunk;
    char * end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good value.
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    // The whole string must be a number: an empty value fails on end == value, and "512k" fails on
    // the leftover k.
    if (end != value && *end == '\0' && errno == 0 && n >= 1 && n <= kMaxPrefillChunk) return static_cast<int32_t>(n);
    log_message(kLogWarning, "SORNAK_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, kMaxPrefillChunk,
                kDefaultPrefillChunk);
    return kDefaultPrefillChunk;
}

namespace causal_lm {

bool kv_init(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer, int32_t type) {
    return build_cache(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, 1, type, "kv_init", "kv_self_k",
                       "kv_self_v");
}

bool kv_init_batched(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, int32_t type) {
    // The single-sequence path records n_seq = 1, which lets kv_grow accept the result.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, type);
    return build_cache(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, n_seq, type, "kv_init_batched",
                       "kv_self_k_batched", "kv_self_v_batched");
}

bool kv_grow(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
             int32_t n_layer) {
    if (!cache->k || !cache->v || cache->n_seq > 1 || cache->n_ctx >= n_ctx) return false;
    // The larger cache is built beside the old one, so a failed allocation leaves the old one
    // intact. Both are held in memory until the copy is done.
    KvCache grown;
    if (!kv_init(&grown, backend, n_ctx, n_kv_head, head_dim, n_layer, cache->k->type)) return false;
    const size_t row = ggml_type_size(cache->k->type) * static_cast<size_t>(n_kv_head) * static_cast<size_t>(head_dim);
    // Bytes of the written rows of one layer, with n_past clamped to the rows that exist.
    const size_t kept = static_cast<size_t>(std::max(0, std::min(cache->n_ctx, cache->n_past))) * row;
    std::vector<uint8_t> scratch(kept);
    const auto keep_rows = [&](ggml_tensor * from, ggml_tensor * to) {
        // Layers are copied one by one because a layer's start depends on n_ctx: growing from 1024
        // to 2048 rows moves layer 1 from row 1024 to row 2048. The bytes pass through host
        // memory, and rows after the kept ones stay zero.
        for (int32_t l = 0; l < n_layer && kept > 0; ++l) {
            ggml_backend_tensor_get(from, scratch.data(), static_cast<size_t>(l) * cache->n_ctx * row, kept);
            ggml_backend_tensor_set(to, scratch.data(), static_cast<size_t>(l) * n_ctx * row, kept);
        }
    };
    keep_rows(cache->k, grown.k);
    keep_rows(cache->v, grown.v);
    grown.n_past = cache->n_past;
    grown.n_used = cache->n_used;
    // Graphs built on the old cache hold views of its tensors and must be rebuilt after this.
    kv_free(cache);
    *cache = grown;
    return true;
}

// For example 1500 gives 2048 and 5000 gives 8192, but 2500 with a maximum of 3000 gives 3000.
// When needed exceeds maximum the result is smaller than needed, so the caller has to compare
// them.
int32_t kv_capacity(int32_t needed, int32_t maximum) {
    if (maximum <= 0) return 0;
    int32_t size = 1024;
    if (needed > 4096) {
        const int64_t rounded = (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;
        size = static_cast<int32_t>(std::min<int64_t>(rounded, maximum));
    } else {
        while (size < needed) size *= 2;
    }
    return std::min(size, maximum);
}

// n_ctx and n_seq keep their old values, so a null k is what marks a cache as empty.
void kv_free(KvCache * cache) {
    buffer_free_contained(cache->buffer);
    if (cache->ctx) ggml_free(cache->ctx);
    cache->buffer = nullptr;
    cache->ctx = nullptr;
    cache->k = cache->v = nullptr;
    cache->n_past = cache->n_used = 0;
}

bool kv_reuse_or_init(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head, int32_t head_dim,
                      int32_t n_layer, int32_t type) {
    // Only the sequence count and the rows are compared; the kept cache must have been built for
    // the same heads, layers and element type. It keeps its own larger n_ctx, which the block
    // builders use as the stride.
    if (cache->k && cache->n_seq <= 1 && cache->n_ctx >= n_ctx) {
        ggml_backend_buffer_clear(cache->buffer, 0);
        cache->n_past = cache->n_used = 0;
        return true;
    }
    kv_free(cache);
    return kv_init(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, type);
}

bool kv_reuse_or_init_batched(KvCache * cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_head,
                              int32_t head_dim, int32_t n_layer, int32_t n_seq, int32_t type) {
    // A request for 0 sequences counts as 1, matching what kv_init_batched records for it.
    if (cache->k && cache->n_seq == std::max(n_seq, 1) && cache->n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache->buffer, 0);
        cache->n_past = cache->n_used = 0;
        return true;
    }
    kv_free(cache);
    return kv_init_batched(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, n_seq, type);
}

void prefill_mask(ggml_fp16_t * mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past) {
    // The sum is taken in 64 bits so that a huge n_past cannot wrap around and pass the test.
    if (!mask || max_n_kv < 1 || t_chunk < 1 || n_past < 0 ||
        static_cast<int64_t>(t_chunk) + n_past > static_cast<int64_t>(max_n_kv)) {
        log_message(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
                    t_chunk, n_past);
        return;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t r = 0; r < t_chunk; ++r) {
        ggml_fp16_t * row = mask + static_cast<size_t>(r) * static_cast<size_t>(max_n_kv);
        // With max_n_kv = 6, n_past = 3 and two rows, row 0 opens columns 0 to 3 and row 1 columns
        // 0 to 4; column 5 stays closed in both. The mask is added to the scores, so 0 leaves a
        // score alone and −inf gives it zero weight after the softmax.
        for (int32_t c = 0; c < max_n_kv; ++c) row[c] = c <= n_past + r ? open : closed;
    }
}

}  // namespace causal_lm
}  // namespace sornak
