// The medasr descriptor and its session hooks; the load hook is in load.cpp, the runs in run.cpp
// and run_batch.cpp.
#include <memory>

#include "arch/medasr/model.h"
#include "model/arch_descriptors.h"

namespace sornak::medasr {

const sornak_arch_ops arch_ops = {
    .name = "medasr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

void MedAsrSession::end_run() { last_logits = nullptr; }

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MedAsrSession>();
    session->model = model;
    session->take_params(params);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::medasr
