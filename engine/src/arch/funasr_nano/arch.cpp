// The funasr_nano descriptor and its session hook; the load hook is in load.cpp, the runs in
// run.cpp and run_batch.cpp.
#include "arch/funasr_nano/model.h"
#include "model/arch_descriptors.h"
#include "speech_llm/lm_session.h"

namespace sornak::funasr_nano {

const sornak_arch_ops arch_ops = {
    .name = "funasr_nano",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

FunAsrNanoSession::~FunAsrNanoSession() {
    causal_lm::kv_free(&kv);
    causal_lm::kv_free(&kv_batched);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    return speech_llm::open_session<FunAsrNanoSession, FunAsrNanoModel>(model, arch_ops, params, kInitialCacheRows,
                                                                        true, "funasr_nano", out);
}

}  // namespace sornak::funasr_nano
