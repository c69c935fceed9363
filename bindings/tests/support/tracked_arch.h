// The engine's scripted test architecture (sornak::test::script() decides what its sessions and
// runs do) registered again as "bind_test", whose models declare the languages and back-end name
// a test chooses and log their release after the scripted sessions' ("model_free" follows
// "session_free" in script().calls). One may exist at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_arch.h"

namespace sornak_bind::test {

class TrackedArch {
  public:
    // Resets the script and registers the architecture.
    TrackedArch();
    ~TrackedArch();
    TrackedArch(const TrackedArch &) = delete;
    TrackedArch & operator=(const TrackedArch &) = delete;

    // Writes a model file of this architecture into `dir` and answers its path.
    std::filesystem::path write_model(const std::filesystem::path & dir) const;

    // What the next loaded model declares.
    std::vector<std::string> languages;
    std::string backend_name = "scripted";
    // The text inputs it takes, so that runs see what the bindings passed.
    uint16_t features = SORNAK_FEATURE_VOCABULARY | SORNAK_FEATURE_CONTEXT_PROMPT | SORNAK_FEATURE_TRANSCRIPT_PREFIX;

    // Consulted before each load, which fails with any status but 0 it answers.
    std::function<sornak_status(const sornak_model_load_params & params)> load_check;

    // The thread that freed the last model.
    std::thread::id model_freed_on;
};

// The scripted calls, releases included ("init_context", "run", "session_free", "model_free", ...).
std::vector<std::string> scripted_calls();

// The scripted calls filtered to the releases.
std::vector<std::string> releases();

}  // namespace sornak_bind::test
