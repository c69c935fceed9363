// The gigaam descriptor, session set-up and the session's end-of-run hook; the load hook is in
// load.cpp, the runs in run.cpp and run_batch.cpp.
#include <memory>

#include "arch/gigaam/model.h"
#include "model/arch_descriptors.h"

namespace sornak::gigaam {
namespace {

void release_if_large(std::vector<float> & v) {
    if (v.capacity() * sizeof(float) > GigaamSession::kKeptBufferBytes) std::vector<float>().swap(v);
}

}  // namespace

const sornak_arch_ops arch_ops = {
    .name = "gigaam",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

void GigaamSession::end_run() {
    enc_out = nullptr;
    release_if_large(mel);
    release_if_large(window_mel);
    release_if_large(enc_host);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<GigaamSession>();
    session->model = model;
    session->take_params(params);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::gigaam
