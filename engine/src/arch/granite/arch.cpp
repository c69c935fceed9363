// The granite_speech descriptor and its session hook; the load hook is in load.cpp, the runs in
// run.cpp and run_batch.cpp, the run-parameter check in prompt.cpp.
#include <memory>

#include "arch/granite/model.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::granite {

const sornak_arch_ops arch_ops = {
    .name = "granite_speech",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .validate_run = validate_run,
};

GraniteSession::~GraniteSession() {
    causal_lm::kv_free(&kv);
    causal_lm::kv_free(&kv_batched);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<GraniteSession>();
    session->model = model;
    session->take_params(params);
    session->flash_encoder = false;
    session->flash_decoder = true;
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::granite
