// The application as the hold lifecycle and the dictation worker reach it: the shared state they
// read and the outside world they act on. The shell builds one for the life of the program.
#pragma once

#include <functional>

#include "bar/bar_phases.h"
#include "config/config_file.h"
#include "config/defaults.h"
#include "download/download_progress.h"
#include "engine/engine_state.h"
#include "hold/capture_channel.h"
#include "hold/injector.h"
#include "shell/shell.h"
#include "util/guarded.h"
#include "util/monotonic_clock.h"
#include "util/threads.h"

namespace quorvel {

struct DictationApp {
    Shell & shell;  // events to every window, the history search text, the wall clock
    CaptureChannel & capture;
    Injector & injector;
    BarPhases & bar;
    const EngineState & engine;
    const DownloadProgress & download;
    // The injection method the user selected; a hold uses the one selected when it finishes.
    const Guarded<InjectMethod> & method;
    MonotonicClock & clock;
    ThreadStarter spawn = spawn_detached;  // workers and cancelled holds
    std::function<AppConfig()> config = config_snapshot;
};

}  // namespace quorvel
