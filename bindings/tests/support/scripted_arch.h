// A test-only architecture, "bind_test", reached through the engine's public calls: its load hook
// builds a model with the languages the test chose, its run hook is a function the test sets, and
// it records when its sessions and models are freed. One may exist at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sornak.h"

namespace sornak_bind::test {

class ScriptedArch {
  public:
    using RunScript = std::function<sornak_status(sornak_session *, std::span<const float>, const sornak_run_params &)>;

    struct Release {
        std::string what;  // "session" or "model"
        std::thread::id thread;
    };

    ScriptedArch();
    ~ScriptedArch();
    ScriptedArch(const ScriptedArch &) = delete;
    ScriptedArch & operator=(const ScriptedArch &) = delete;

    // Writes a model file of this architecture into `dir` and answers its path.
    std::filesystem::path write_model(const std::filesystem::path & dir) const;

    // What the next loaded model declares.
    std::vector<std::string> languages;
    int32_t sample_rate = 16000;
    std::string backend_name = "scripted";

    // The run hook; by default it succeeds with the text "scripted".
    RunScript run;

    std::vector<Release> releases() const;
    void note_release(const char * what);

  private:
    mutable std::mutex mutex_;
    std::vector<Release> releases_;
};

// Replaces the session's result with one segment holding `text` (what a run hook leaves).
void set_result_text(sornak_session * session, const std::string & text);

}  // namespace sornak_bind::test
