// The batched run: serially through the run hook, or every utterance padded, featurised and
// encoded in one batched graph, one batched prefill and batched greedy steps until every
// utterance has ended.
#include "arch/voxtral_realtime/model.h"
#include "decode/batch_loops.h"

namespace sornak::voxtral_realtime {

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                               const sornak_run_params * params) {
    return batch_serial_run(session, pcm, n_samples, n, params, run);
}

sornak_status run_batch(sornak_session * session, const float * const * pcm, const int * n_samples, int n,
                        const sornak_run_params * params) {
    return run_batch_serial(session, pcm, n_samples, n, params);
}

}  // namespace sornak::voxtral_realtime
