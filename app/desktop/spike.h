// The state the whole program shares, created once at start and kept until the process ends:
// every handler and worker thread reaches the same objects. Each field has a lock of its own,
// broken for good by a holder that failed inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/defaults.h"
#include "download/download_progress.h"
#include "engine/engine_state.h"
#include "hotkey/function_key.h"
#include "util/guarded.h"

namespace quorvel {

// The function key meant to be registered, and whether its last registration succeeded.
struct HotkeyState {
    FunctionKey code{9};
    bool registered = false;
};

struct Spike {
    EngineState engine;
    DownloadProgress download;
    Guarded<std::string> history_query;
    Guarded<uint64_t> bar_generation;
    Guarded<HotkeyState> hotkey;
};

// The update the last update check found (as the update facility describes it), or nothing.
using Pending = Guarded<std::optional<AppConfig>>;

}  // namespace quorvel
