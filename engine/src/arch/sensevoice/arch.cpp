// The sensevoice descriptor and its session hook; the load hook is in load.cpp, the runs in
// run.cpp and run_batch.cpp.
#include <memory>

#include "arch/sensevoice/model.h"
#include "model/arch_descriptors.h"

namespace sornak::sensevoice {

const sornak_arch_ops arch_ops = {
    .name = "sensevoice",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<SenseVoiceSession>();
    session->model = model;
    session->take_params(params);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::sensevoice
