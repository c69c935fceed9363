// sornak_run: the order of a run's checks, the dispatch to the architecture and the clean-up
// after it.
#include "api/run.h"

#include <cstdint>
#include <cstring>

#include "api/contain.h"
#include "core/versioned_records.h"
#include "model/model.h"
#include "model/session.h"

namespace sornak {
namespace {

// NaN and the infinities: every exponent bit set. Read from the bits, so that no floating-point
// mode can hide them.
bool all_finite(const float * samples, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        // For example 1.0f is 0x3f800000 and passes, while infinity, 0x7f800000, and a NaN such as
        // 0x7fc00000 have the whole mask set.
        if ((bits & 0x7f800000u) == 0x7f800000u) return false;
    }
    return true;
}

sornak_run_params default_run_params() {
    sornak_run_params p;
    sornak_run_params_init(&p);
    return p;
}

}  // namespace

sornak_status run_impl(sornak_session * session, const float * samples, int n_samples, const sornak_run_params * params,
                       bool * dispatched) {
    if (!session || !samples || n_samples < 1) return SORNAK_STATUS_INVALID_ARGUMENT;

    const sornak_run_params defaults = default_run_params();
    sornak_run_params copy = defaults;
    // Null parameters are replaced by the defaults. The caller's bytes go over a copy that already
    // holds the defaults, so fields beyond the caller's struct_size keep them.
    const sornak_status read = read_record(params ? *params : defaults, &copy);
    if (read != SORNAK_STATUS_OK) return read;

    if (session->stream_open == 1) return SORNAK_STATUS_INVALID_ARGUMENT;

    sornak_model * model = session->model;
    if (copy.ext && model && model->descriptor) {
        const auto * ext = static_cast<const sornak_ext_header *>(copy.ext);
        // The tag may be read once the size shows that the record reaches that far.
        if (ext->struct_size < sizeof(sornak_ext_header)) return SORNAK_STATUS_BAD_STRUCT_SIZE;
        if (!sornak_model_accepts_ext_kind(model, SORNAK_EXT_KIND_RUN, ext->tag)) return SORNAK_STATUS_INVALID_ARGUMENT;
    }

    if (model) {
        // Comes before the warnings, so a run refused here logs none of them, and before
        // normalize_prompting, which reads vocabulary entries without testing them for null.
        sornak_status st = validate_run_params(session, copy);
        if (st != SORNAK_STATUS_OK) return st;
        warn_uncontrollable_features(model, copy);
        if (copy.task == SORNAK_TASK_TRANSLATE && !model->caps.translate) return SORNAK_STATUS_UNSUPPORTED_TASK;
        st = normalize_prompting(model, &copy);
        if (st != SORNAK_STATUS_OK) return st;
        if (model->descriptor && model->descriptor->validate_run) {
            st = model->descriptor->validate_run(session, &copy);
            if (st != SORNAK_STATUS_OK) return st;
        }
    }

    *dispatched = true;
    // Up to here a refusal leaves the last result readable. As dispatched is already set, an
    // exception from this point on still leads to finish_run.
    session->clear_result_and_times();
    session->aborted = 0;
    session->stream_open = 0;

    if (!model || !model->descriptor || !model->descriptor->run) return SORNAK_STATUS_NOT_IMPLEMENTED;
    // The hook receives the address of a local, so it must not keep the pointer after it returns.
    return model->descriptor->run(session, samples, n_samples, &copy);
}

}  // namespace sornak

extern "C" sornak_status sornak_run(sornak_session * session, const float * samples, int n_samples,
                                    const sornak_run_params * params) {
    const bool have_samples = samples && n_samples >= 1;
    // Null or empty input skips the scan and is left for run_impl to refuse.
    if (have_samples && !sornak::all_finite(samples, n_samples)) return SORNAK_STATUS_INVALID_ARGUMENT;
    bool dispatched = false;
    const sornak_status st = sornak::contain_api("sornak_run", [&] {
        // Happens ahead of the checks in run_impl, so a run refused for its parameters has still
        // lost the batch results.
        if (session && have_samples) session->batch_results.clear();
        return sornak::run_impl(session, samples, n_samples, params, &dispatched);
    });
    // Once dispatched is set the session is known to be non-null, because run_impl refuses a null
    // one first.
    if (!dispatched) return st;
    // The per-run graph goes and the architecture drops its per-run state, however the run ended.
    const sornak_status finished = sornak::contain_api("sornak_run", [&] {
        session->finish_run();
        return SORNAK_STATUS_OK;
    });
    // The run's own error takes precedence; a failed clean-up shows only after a successful run.
    return st != SORNAK_STATUS_OK ? st : finished;
}
