// The moonshine-streaming descriptor and its session hook; the load hook is in load.cpp, the
// offline run and batch in run.cpp, the stream hooks in stream.cpp.
#include <memory>

#include "arch/moonshine_streaming/model.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::moonshine_streaming {

const sornak_arch_ops arch_ops = {
    .name = "moonshine_streaming",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finish = stream_finish,
    .stream_reset = stream_reset,
    .ext_supported = ext_supported,
};

MoonshineStreamingSession::~MoonshineStreamingSession() { kv_cache_free(&kv); }

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<MoonshineStreamingSession>();
    session->model = model;
    session->take_params(params);
    session->flash_encoder = session->flash_decoder = true;
    apply_flash_env(&session->flash_encoder, &session->flash_decoder);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::moonshine_streaming
