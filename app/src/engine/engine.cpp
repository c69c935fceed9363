/*
 * Runs one transcription at a time on the shared session, using a guard that holds the lock and
 * records whether an exception ended the run.
 */
#include "engine/engine.h"

#include <exception>
#include <span>
#include <string_view>

#include "util/unicode.h"

namespace quorvel {

EngineSession::Guard::Guard(EngineSession & owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

EngineSession::Guard::~Guard() {
    // Comparing counts, not just testing for an exception, keeps a guard created during unwinding
    // from poisoning the session by itself. The flag is written before lock_ is released, as
    // members are destroyed after this body.
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

namespace detail {

sornak_bind::RunOptions run_options(const std::vector<std::string> & languages, const RunArgs & args) {
    sornak_bind::RunOptions options;
    for (const std::string & code : languages) {
        // An unlisted language leaves options.language at its default and the run goes ahead.
        if (code == args.language) {
            options.language = args.language;
            break;
        }
    }
    options.vocabulary = split_trimmed(args.vocabulary, ", ");
    return options;
}

}  // namespace detail

Result<std::string> run_engine(Engine & engine, const float * samples, size_t n_samples, const RunArgs & args) {
    const sornak_bind::RunOptions options = detail::run_options(engine.languages, args);
    EngineSession::Guard guard(engine.session);
    // Checked only once the lock is held, so a poisoning by the previous holder is seen. An error
    // returned by run() does not poison.
    if (guard.poisoned()) return Error{"engine session poisoned"};
    auto transcript = guard.session().run(std::span<const float>(samples, n_samples), options);
    if (!transcript) return Error{"transcribe failed: " + transcript.error().display()};
    return std::string(trim_white_space(transcript->text));
}

}  // namespace quorvel
