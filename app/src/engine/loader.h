// Brings the speech engine into the shared state: makes sure a model file is on disk, loads it on
// the processor the "device" setting asks for, creates the engine's one session and warms it up.
// A failure leaves one plain sentence for the user.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/defaults.h"
#include "engine/engine_state.h"
#include "engine/model_download.h"
#include "engine/model_files.h"
#include "sornak_bind/options.h"
#include "util/json.h"

namespace quorvel {

enum class DeviceChoice { Auto, Cpu, Gpu };

// The "device" setting, trimmed and lower-cased: "cpu"; "gpu", "cuda", "metal" or "vulkan"; any
// other value, of any type, is Auto.
DeviceChoice parse_device(const Json & device);

// The back end a choice asks the engine for (a GPU request takes the best GPU there is).
sornak_bind::Backend backend_for(DeviceChoice choice);

// The sentence the pages and the bar show for a load's raw failure text.
std::string load_failure_sentence(std::string_view failure);

// Kept for the life of the program: its detached load threads refer to it (tests wait_idle first).
class EngineLoader {
  public:
    struct Hooks {
        std::function<AppConfig()> config = config_snapshot;
        std::function<std::optional<std::filesystem::path>()> models_folder = models_dir;
        // Shows the failure sentence on the bar (phase "error", kept until the next phase).
        std::function<void(const std::string & sentence)> show_error = [](const std::string &) {};
        // The failure sentence no longer holds: a new load has started.
        std::function<void()> error_cleared = [] {};
        // Compute threads of the session; 0 is the hardware's concurrency.
        int session_threads = 0;
    };

    EngineLoader(EngineState & state, ModelDownload & download, Hooks hooks);
    EngineLoader(const EngineLoader &) = delete;
    EngineLoader & operator=(const EngineLoader &) = delete;

    // Starts a load on a detached thread of its own. Loads never overlap: a request made while
    // one runs is kept and runs after it, however many requests came meanwhile. `loading` is set
    // from here until the last load has ended.
    void request_load();

    // The Retry command: a load only when no engine is in place and none is loading.
    void retry();

    // A change of the processor or model setting: forgets the loaded engine (unless its lock is
    // broken) and requests a load whether or not one is running.
    void restart();

    // Blocks until no load runs and none is waiting.
    void wait_idle();

  private:
    void run_loads();
    void load();
    // The model file, downloading it when none is found; or the raw failure text.
    Result<std::filesystem::path> find_or_download(const std::optional<std::filesystem::path> & models);
    // The damaged-file check after a failed load: the raw text, changed when the file went.
    std::string check_default_file(std::string failure, const std::optional<std::filesystem::path> & models);
    void fail(std::string failure, const std::optional<std::filesystem::path> & models);

    EngineState & state_;
    ModelDownload & download_;
    Hooks hooks_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false;
    bool again_ = false;
};

}  // namespace quorvel
