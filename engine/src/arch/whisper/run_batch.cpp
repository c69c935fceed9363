/*
 * Checks a batch call and picks one of two routes for it: a single run per utterance, or a shared
 * decoder that steps the utterances together. The hook validates the arguments and the parameter
 * extension first, then asks whether the batch has to run serially, and last tries to build a plan
 * for the shared decoder. A request that cannot be planned takes the serial route too.
 */
#include "arch/whisper/run_batch.h"

#include "arch/whisper/model.h"
#include "arch/whisper/run.h"
#include "arch/whisper/run_batch_decode.h"
#include "arch/whisper/run_batch_plan.h"
#include "arch/whisper/run_options.h"
#include "arch/whisper/session.h"
#include "backend/device_select.h"
#include "debug/dump.h"
#include "decode/batch_loops.h"

namespace sornak::whisper {

bool batch_runs_serially(const sornak_session & session, int n_utterances, const sornak_run_params * params) {
    const auto * s = dynamic_cast<const WhisperSession *>(&session);
    const auto * model = dynamic_cast<const WhisperModel *>(session.model);
    // The hook has already made both casts; for a direct caller with another session or model type
    // the answer is serial.
    if (!s || !model) return true;
    if (n_utterances == 1 || !s->flash_decoder || !is_gpu_kind(model->backends.primary_kind) || dump_enabled())
        return true;
    // The conditions below all come from the parameters, so null ones leave the shared decoder
    // open.
    if (!params) return false;
    if (params->timestamps == SORNAK_TIMESTAMPS_WORD) return true;
    if (params->transcript_prefix && *params->transcript_prefix) return true;
    const sornak_whisper_run_ext options = run_options(params);
    return options.prompt_condition == SORNAK_WHISPER_PROMPT_ALL_SEGMENTS && !options.condition_on_prev_tokens;
}

sornak_status run_batch_serial(sornak_session * session, const float * const * pcm, const int * n_samples,
                               int n_utterances, const sornak_run_params * params) {
    const BatchRunJob run_job = [&](const float * samples, int count) { return run(session, samples, count, params); };
    return batch_serial_loop(session, pcm, n_samples, n_utterances, run_job);
}

sornak_status whisper_run_batch(sornak_session * session, const float * const * pcm, const int * n_samples,
                                int n_utterances, const sornak_run_params * params) {
    if (!session || !pcm || !n_samples || n_utterances < 1) return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * model = dynamic_cast<const WhisperModel *>(session->model);
    if (!dynamic_cast<WhisperSession *>(session) || !model || model->backends.backends.empty() || !model->frontend)
        return SORNAK_STATUS_INVALID_ARGUMENT;
    const auto * ext = static_cast<const sornak_ext_header *>(params ? params->ext : nullptr);
    // Comes before batch_runs_serially, which reads the extension through run_options. Null params
    // give a null header here.
    const sornak_status st = sornak_ext_check(ext, SORNAK_EXT_TAG_WHRN, sizeof(sornak_whisper_run_ext));
    if (st != SORNAK_STATUS_OK) return st;
    if (batch_runs_serially(*session, n_utterances, params))
        return run_batch_serial(session, pcm, n_samples, n_utterances, params);
    BatchPlan plan;
    // A failed plan is no error for the caller: the batch falls back to the single run.
    if (!plan_batch(*model, params, &plan)) return run_batch_serial(session, pcm, n_samples, n_utterances, params);
    return decode_batch(*dynamic_cast<WhisperSession *>(session), *model, pcm, n_samples, n_utterances, params, plan);
}

}  // namespace sornak::whisper
