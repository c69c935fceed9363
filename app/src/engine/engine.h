// The loaded speech engine the application shares, and the one way it transcribes audio.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sornak_bind/model.h"
#include "util/result.h"

namespace quorvel {

// The engine's one session behind a lock. A holder that leaves through an exception poisons it for
// good: every later run on this engine fails until a new engine is loaded.
class EngineSession {
  public:
    explicit EngineSession(sornak_bind::Session session) : session_(std::move(session)) {}
    EngineSession(const EngineSession &) = delete;
    EngineSession & operator=(const EngineSession &) = delete;

    class Guard {
      public:
        explicit Guard(EngineSession & owner);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard & operator=(const Guard &) = delete;

        bool poisoned() const { return owner_.poisoned_; }
        sornak_bind::Session & session() { return owner_.session_; }

      private:
        EngineSession & owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

  private:
    std::mutex mutex_;
    bool poisoned_ = false;
    sornak_bind::Session session_;
};

// Built once by the engine loader and shared by reference count (std::shared_ptr); each run's
// caller holds its own reference for the run. The last reference frees the session, then the model.
struct Engine {
    Engine(std::vector<std::string> languages, std::filesystem::path model_path, std::string device,
           sornak_bind::Session session)
        : languages(std::move(languages)),
          model_path(std::move(model_path)),
          device(std::move(device)),
          session(std::move(session)) {}

    const std::vector<std::string> languages;  // the model's language codes; empty when unknown
    const std::filesystem::path model_path;
    const std::string device;  // the compute device's label, for display
    EngineSession session;
};

// The per-run settings of a caller.
struct RunArgs {
    std::string language = {};
    std::string vocabulary = {};  // the terms joined with ", "
};

// Transcribes mono samples at the model's sample rate: the recognised text trimmed of white space
// (possibly empty), or "engine session poisoned" or "transcribe failed: {}" with the bindings'
// error display. Runs on one engine wait for each other.
Result<std::string> run_engine(Engine & engine, const float * samples, size_t n_samples, const RunArgs & args);

namespace detail {

// The run options of a run: the language only when the model lists it byte for byte; the
// vocabulary cut at ", ", each term trimmed, empty ones dropped.
sornak_bind::RunOptions run_options(const std::vector<std::string> & languages, const RunArgs & args);

}  // namespace detail
}  // namespace quorvel
