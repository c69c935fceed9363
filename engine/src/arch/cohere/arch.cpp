// The cohere_asr descriptor and its session hook; the load hook is in load.cpp, the run in run.cpp.
#include <memory>

#include "arch/cohere/model.h"
#include "core/log.h"
#include "core/switches.h"
#include "model/arch_descriptors.h"

namespace sornak::cohere {

const sornak_arch_ops arch_ops = {
    .name = "cohere_asr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

CohereSession::~CohereSession() { kv_cache_reset(&kv); }

void CohereSession::end_run() { enc_out = nullptr; }

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    if (!model || model->descriptor != &arch_ops || !out) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const CohereModel *>(model);
    if (!m) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto session = std::make_unique<CohereSession>();
    session->model = model;
    session->take_params(params);
    // Every run writes the fixed prompt into the cache first.
    if (session->n_ctx > 0 && session->n_ctx < kPromptTokens) {
        log_message(kLogError, "cohere: session n_ctx (%d) is shorter than the %d-token prompt", session->n_ctx,
                    kPromptTokens);
        return SORNAK_STATUS_INVALID_ARGUMENT;
    }
    session->encoder_flash = m->backends.primary_kind != kBackendMetal;
    session->decoder_flash = true;
    apply_flash_env(&session->encoder_flash, &session->decoder_flash);
    *out = session.release();
    return SORNAK_STATUS_OK;
}

}  // namespace sornak::cohere
