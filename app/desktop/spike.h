// The state the whole program shares, created once at start and kept until the process ends:
// every handler and worker thread reaches the same objects. Each field but the capture sender has
// a lock of its own, broken for good by a holder that failed inside it. The hold state is kept by
// the hold lifecycle and the bar's generation by the bar's phases, each under its own lock.
#pragma once

#include <optional>
#include <string>

#include "capture/capture_channel.h"
#include "download/download_progress.h"
#include "engine/engine_state.h"
#include "hotkey/hotkey_registration.h"
#include "inject/inject_method.h"
#include "util/guarded.h"

namespace quorvel {

struct Spike {
    explicit Spike(CaptureSender capture) : capture_tx(std::move(capture)) {}

    const CaptureSender capture_tx;  // usable from any thread without a lock
    Guarded<InjectMethod> method{InjectMethod::TypeText};
    EngineState engine;
    DownloadProgress download;
    Guarded<std::string> history_query;
    Guarded<HotkeyState> hotkey;
};

}  // namespace quorvel
