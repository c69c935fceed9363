// The moonshine descriptor and its session hook; the load hook is in load.cpp, the runs in run.cpp
// and run_batch.cpp.
#include <memory>

#include "arch/moonshine/model.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::moonshine {

// The address doubles as the architecture's identity: init_context compares a model's descriptor
// with it.
const sornak_arch_ops arch_ops = {
    .name = "moonshine",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The session owns its key/value cache and releases it here.
MoonshineSession::~MoonshineSession() { kv_cache_reset(&kv); }

// On a refused argument `*out` is left untouched; on success the caller owns the session.
sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const MoonshineModel *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MoonshineSession>();
    session->model = model;
    session->take_params(params);
    session->flash_encoder = true;
    session->flash_decoder = m->backends.primary_kind != kBackendMetal;
    // Runs after both defaults are set, so that the environment can override them; before them,
    // its choice would be overwritten.
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine
