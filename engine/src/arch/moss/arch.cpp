// The moss descriptor and its session hook; the load hook is in load.cpp, the runs in run.cpp and
// run_batch.cpp.
#include <memory>

#include "arch/moss/model.h"
#include "core/log.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::moss {

// init_context compares a model's descriptor with the address of this object, so identity and not
// the name ties a model to these hooks.
const sornak_arch_ops arch_ops = {
    .name = "moss",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

MossSession::~MossSession() {
    causal_lm::kv_free(&kv);
    causal_lm::kv_free(&kv_batched);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const MossModel *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MossSession>();
    session->model = model;
    if (params) {
        session->n_threads = params->n_threads;
        session->kv_type = params->kv_type;
        // n_ctx is read only if the caller's struct_size says the struct reaches past it; a
        // shorter struct, say 16 bytes, gives 0.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // Both flags must be set before apply_flash_env, which is handed their addresses and can
    // change them.
    session->flash_encoder = session->flash_decoder = true;
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    const HParams & hp = m->hparams;
    // The cache starts with kInitialCacheRows rows, not n_ctx. On failure the unique_ptr destroys
    // the session and *out is not written.
    if (!causal_lm::kv_init(&session->kv, m->backends.primary, kInitialCacheRows, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, session->kv_type == SORNAK_KV_F32 ? 0 : 1)) {
        log_message(kLogError, "moss init_context: KV cache allocation failed");
        return SORNAK_STATUS_OUT_OF_MEMORY;
    }
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moss
