// The batched-run hook. Utterances go one by one through the single-utterance run; decoding them
// together needs the batched step graph of the GPU back ends, which this engine does not build
// for canary yet.
#include "arch/canary/model.h"
#include "decode/batch_loops.h"

namespace sornak::canary {

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n_utterances,
                        const sornak_run_params * params) {
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const CanaryModel *>(session->model);
    if (!model || model->backends.backends.empty() || !model->frontend) return SORNAK_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(session, pcm, n_samples, n_utterances, params);
}

}  // namespace sornak::canary
