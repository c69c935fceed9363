// The canary_qwen descriptor and its session hook; the load hook is in load.cpp, the runs in
// run.cpp and run_batch.cpp.
#include "arch/canary_qwen/model.h"
#include "model/arch_descriptors.h"
#include "speech_llm/lm_session.h"

namespace sornak::canary_qwen {

const sornak_arch_ops arch_ops = {
    .name = "canary_qwen",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

CanaryQwenSession::~CanaryQwenSession() {
    causal_lm::kv_free(&kv);
    causal_lm::kv_free(&kv_batched);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    return speech_llm::open_session<CanaryQwenSession, CanaryQwenModel>(model, arch_ops, params, kInitialCachePositions,
                                                                        false, "canary_qwen", out);
}

}  // namespace sornak::canary_qwen
