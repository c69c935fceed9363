/*
 * Turns a failed cache initialisation into a status and a log line that gives the requested shape,
 * since rows, heads, head width and layers together determine the memory asked for. The caller
 * keeps the cache object.
 */
#include "speech_llm/lm_session.h"

#include "core/log.h"

namespace sornak::speech_llm {

sornak_status init_session_cache(KvCache * kv, ggml_backend_t backend, int32_t rows, int32_t n_kv_heads,
                                 int32_t head_dim, int32_t n_layers, int32_t kv_type, const char * label) {
    if (causal_lm::kv_init(kv, backend, rows, n_kv_heads, head_dim, n_layers, kv_type)) return SORNAK_STATUS_OK;
    log_message(kLogError,
                "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory.",
                label, rows, n_kv_heads, head_dim, n_layers);
    return SORNAK_STATUS_OUT_OF_MEMORY;
}

}  // namespace sornak::speech_llm
