// The qwen3_asr descriptor and its session hook; the load hook is in load.cpp, the runs in run.cpp
// and run_batch.cpp.
#include "arch/qwen3_asr/model.h"
#include "model/arch_descriptors.h"
#include "speech_llm/lm_session.h"

namespace sornak::qwen3_asr {

const sornak_arch_ops arch_ops = {
    .name = "qwen3_asr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

QwenAsrSession::~QwenAsrSession() {
    causal_lm::kv_free(&kv);
    causal_lm::kv_free(&kv_batched);
}

sornak_status init_context(sornak_model * model, const sornak_session_params * params, sornak_session ** out) {
    return speech_llm::open_session<QwenAsrSession, QwenAsrModel>(model, arch_ops, params, kInitialCacheRows, true,
                                                                  "qwen3_asr", out);
}

}  // namespace sornak::qwen3_asr
