// The batched-run hook: for now every utterance goes through the single run.
#include "arch/cohere/model.h"
#include "decode/batch_loops.h"

namespace sornak::cohere {

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

sornak_status run_batch(sornak_session * base, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!base || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    auto * session = dynamic_cast<CohereSession *>(base);
    const auto * model = session ? dynamic_cast<const CohereModel *>(session->model) : nullptr;
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(base, pcm, n_samples, n_utterances, params);
}

}  // namespace sornak::cohere
