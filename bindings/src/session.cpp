/*
 * Creates sessions on a loaded model and runs transcriptions on them. run() checks the strings and
 * counts before it touches the engine, fills the parameters with pointers borrowed from the
 * options, and calls the engine under the model's mutex. The outcome is then copied out by
 * Transcript::read, on success and for the three statuses that leave a partial result.
 */
#include "sornak_bind/model.h"

#include "sornak_bind/strings.h"

namespace sornak_bind {

Result<Session> Session::create(const Model & model, const SessionOptions & options) {
    sornak_session_params params;
    sornak_session_params_init(&params);
    params.n_threads = options.n_threads;
    params.kv_type = options.kv_type;
    params.n_ctx = options.n_ctx;
    sornak_session * raw = nullptr;
    const sornak_status status = sornak_session_init(model.raw(), &params, &raw);
    if (status != SORNAK_STATUS_OK) return Error::from_status(status, "session init");
    try {
        return Session(std::make_unique<Handle>(model, raw));
    } catch (...) {
        // The raw session has no owner when allocating the Handle throws, so it is released here.
        sornak_session_free(raw);
        throw;
    }
}

Result<Transcript> Session::run(std::span<const float> samples, const RunOptions & options) {
    // Strings are checked in a fixed order; the first one holding a NUL byte fails the run.
    auto language = c_string(options.language);
    // Moving the Result selects the && overload of error(), so the Error is moved on into the
    // returned Result.
    if (!language) return std::move(language).error();
    auto target_language = c_string(options.target_language);
    if (!target_language) return std::move(target_language).error();
    CStringList vocabulary;
    for (const std::string & term : options.vocabulary)
        if (auto e = next_c_string(term, vocabulary)) return std::move(*e);
    auto prompt = c_string(options.prompt);
    if (!prompt) return std::move(prompt).error();
    auto prefix = c_string(options.transcript_prefix);
    if (!prefix) return std::move(prefix).error();

    // Lengths are checked after the strings, so a NUL byte is reported first. 2147483648 samples
    // are refused here instead of turning negative in the engine's 32-bit count.
    auto n_vocabulary = len_to_i32(vocabulary.size());
    if (!n_vocabulary) return std::move(n_vocabulary).error();
    auto n_samples = len_to_i32(samples.size());
    if (!n_samples) return std::move(n_samples).error();

    sornak_run_params params;
    sornak_run_params_init(&params);
    params.task = SORNAK_TASK_TRANSCRIBE;
    params.timestamps = SORNAK_TIMESTAMPS_AUTO;
    params.pnc = SORNAK_TOGGLE_DEFAULT;
    params.itn = SORNAK_TOGGLE_DEFAULT;
    params.diarize = SORNAK_TOGGLE_DEFAULT;
    // Null when the option is absent. This and the other text pointers point into `options`, which
    // must stay unchanged until sornak_run returns.
    params.language = *language;
    params.target_language = *target_language;
    params.keep_special_tokens = false;
    params.ext = nullptr;
    params.arch_int_option = -1;
    params.vocabulary = vocabulary.data();
    params.n_vocabulary = *n_vocabulary;
    params.prompt = *prompt;
    params.transcript_prefix = *prefix;

    sornak_status status;
    {
        // The mutex sits in the model's handle, so sessions sharing that handle take turns in the
        // engine. Copying the result happens after the lock is released.
        std::lock_guard lock(model().handle_->run_mutex);
        status = sornak_run(raw(), samples.data(), *n_samples, &params);
    }
    switch (status) {
        case SORNAK_STATUS_OK:
            return Transcript::read(raw());
        // These runs stopped early, so what they produced is read and attached to the error;
        // from_status alone leaves `partial` empty.
        case SORNAK_STATUS_ABORTED:
        case SORNAK_STATUS_OUTPUT_TRUNCATED:
        case SORNAK_STATUS_OUTPUT_REPETITION: {
            Transcript partial = Transcript::read(raw());
            Error e = Error::from_status(status, "run");
            e.partial = std::move(partial);
            return e;
        }
        default:
            return Error::from_status(status, "run");
    }
}

}  // namespace sornak_bind
