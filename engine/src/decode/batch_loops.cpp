/*
 * Runs a batch one utterance at a time through a session, copying the session's result into
 * batch_results after each job. The serial loop runs the whole job per utterance; the encoded loop
 * only decodes slices of an encoder output computed beforehand. Both clear the session before a
 * job, so no result leaks into the next utterance, and both ask the abort callback between
 * utterances. Entries are appended in utterance order, and those not reached get none.
 */
#include "decode/batch_loops.h"

namespace sornak {
namespace {

// The abort callback asked to stop before the next utterance.
bool abort_before_next(sornak_session * session) {
    if (!session->abort_callback || session->abort_callback(session->abort_user_data) == 0) return false;
    session->aborted = 1;
    return true;
}

// These two statuses mean the output was cut short; they set the session's truncated flag but do
// not stop the batch.
bool capped(sornak_status status) {
    return status == SORNAK_STATUS_OUTPUT_TRUNCATED || status == SORNAK_STATUS_OUTPUT_REPETITION;
}

}  // namespace

// Copies rather than moves, so the session still holds the last utterance's result after the loop.
UtteranceResult capture_batch_result(const sornak_session & session, sornak_status status) {
    UtteranceResult r;
    r.tokens = session.tokens;
    r.words = session.words;
    r.segments = session.segments;
    r.speaker_segments = session.speaker_segments;
    r.text = session.text;
    r.raw_text = session.raw_text;
    r.language = session.language;
    r.timestamp_kind = session.timestamp_kind;
    r.has_result = session.has_result;
    r.status = status;
    r.frontend_us = session.frontend_us;
    r.encode_us = session.encode_us;
    r.decode_us = session.decode_us;
    return r;
}

sornak_status batch_serial_loop(sornak_session * session, const float * const * samples, const int * n_samples,
                                int n_utterances, const BatchRunJob & job) {
    bool any_capped = false;
    sornak_status result = SORNAK_STATUS_OK;
    for (int i = 0; i < n_utterances; ++i) {
        if (abort_before_next(session)) {
            result = SORNAK_STATUS_ABORTED;
            break;
        }
        // The times are cleared as well, since each job here measures its own and the capture
        // reads them from the session.
        session->clear_result_and_times();

        const float * pcm = samples ? samples[i] : nullptr;
        const int n = n_samples ? n_samples[i] : 0;
        // Stands for an utterance with null samples or no length: the job is not called, and the
        // batch goes on.
        sornak_status status = SORNAK_STATUS_INVALID_ARGUMENT;
        if (pcm && n > 0) {
            status = job(pcm, n);
            any_capped = any_capped || capped(status);
        }
        // A failed job may still leave a partial result, which is kept together with its status.
        // Otherwise an entry with only the status holds the utterance's place, so later indexes
        // stay right.
        if (status == SORNAK_STATUS_OK || session->has_result) {
            session->batch_results.push_back(capture_batch_result(*session, status));
        } else {
            UtteranceResult empty;
            empty.status = status;
            session->batch_results.push_back(std::move(empty));
        }
        // Unlike an abort between utterances, one inside a job has already been recorded as that
        // utterance's entry.
        if (status == SORNAK_STATUS_ABORTED) {
            result = SORNAK_STATUS_ABORTED;
            break;
        }
    }
    // Reached after an abort too, so the flag covers every utterance that ran.
    session->truncated = any_capped ? 1 : 0;
    return result;
}

sornak_status batch_serial_run(sornak_session * session, const float * const * samples, const int * n_samples,
                               int n_utterances, const sornak_run_params * params, RunHook run) {
    const BatchRunJob job = [session, params, run](const float * pcm, int count) {
        return run(session, pcm, count, params);
    };
    return batch_serial_loop(session, samples, n_samples, n_utterances, job);
}

sornak_status batch_encoded_loop(sornak_session * session, int n_utterances, const float * output, size_t stride,
                                 int64_t encode_us, int64_t frontend_us, const BatchDecodeJob & job) {
    for (int i = 0; i < n_utterances; ++i) {
        if (abort_before_next(session)) return SORNAK_STATUS_ABORTED;
        session->clear_result();
        const float * slice = output ? output + static_cast<size_t>(i) * stride : nullptr;
        // The status goes into this utterance's entry and does not end the loop.
        const sornak_status status = job(i, slice);
        UtteranceResult r = capture_batch_result(*session, status);
        // The batch's shared times are split evenly, rounding down: 1,000 µs over 3 utterances
        // gives 333 each. The division runs only inside the loop, so n_utterances is above zero.
        r.frontend_us = frontend_us / n_utterances;
        r.encode_us = encode_us / n_utterances;
        session->batch_results.push_back(std::move(r));
    }
    return SORNAK_STATUS_OK;
}

}  // namespace sornak
