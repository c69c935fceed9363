// The canary descriptor and its session hook; the load hook is in load.cpp, the run check in
// prompt.cpp, the run in run.cpp.
#include <memory>

#include "arch/canary/model.h"
#include "arch/canary/prompt.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::canary {

const sornak_arch_ops arch_ops = {
    .name = "canary",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .validate_run = validate_run,
};

CanarySession::~CanarySession() { kv_cache_free(&kv); }

void CanarySession::end_run() { enc_out = nullptr; }

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CanaryModel *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<CanarySession>();
    session->model = model;
    session->take_params(params);
    session->flash_encoder = m->backends.primary_kind != kBackendMetal;
    session->flash_decoder = true;
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::canary
