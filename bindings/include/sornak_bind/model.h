// Owning handles of a loaded model and of its recognition sessions. A model lives while any
// holder or session refers to it; a session is always freed before its model.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sornak.h"
#include "sornak_bind/options.h"
#include "sornak_bind/result.h"
#include "sornak_bind/transcript.h"

namespace sornak_bind {

class Model {
  public:
    // Checks the engine's version (once per process), then loads the file.
    static Result<Model> load(const std::filesystem::path & path, const LoadOptions & options = {});

    Result<Capabilities> capabilities() const;
    // The name of the back end the model runs on; "" for none.
    std::string backend_name() const;

    sornak_model * raw() const { return handle_->raw; }

  private:
    friend class Session;
    struct Handle {
        explicit Handle(sornak_model * model) : raw(model) {}
        ~Handle() { sornak_model_free(raw); }
        Handle(const Handle &) = delete;
        Handle & operator=(const Handle &) = delete;
        sornak_model * raw;
        std::mutex run_mutex;  // taken around every run on any session of the model
    };
    explicit Model(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

// One recognition session, used by one thread at a time.
class Session {
  public:
    static Result<Session> create(const Model & model, const SessionOptions & options = {});

    // Runs mono samples at the model's sample rate (passed to the engine without a copy). An
    // aborted, truncated or repeating run fails with what was decoded as the error's partial.
    Result<Transcript> run(std::span<const float> samples, const RunOptions & options = {});

    const Model & model() const { return handle_->model; }
    sornak_session * raw() const { return handle_->raw; }

  private:
    struct Handle {
        Handle(Model m, sornak_session * session) : model(std::move(m)), raw(session) {}
        // The session goes first; the model reference is dropped after it, with the members.
        ~Handle() { sornak_session_free(raw); }
        Handle(const Handle &) = delete;
        Handle & operator=(const Handle &) = delete;
        Model model;
        sornak_session * raw;
    };
    explicit Session(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::unique_ptr<Handle> handle_;
};

}  // namespace sornak_bind
