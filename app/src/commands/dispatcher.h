// The command router the page bridge hands every call to: the 26 commands by exact name, their
// arguments read in order, and the answer (the body's JSON result or its error text).
#pragma once

#include <atomic>
#include <string_view>
#include <vector>

#include "commands/command_host.h"
#include "commands/updater.h"
#include "download/download_progress.h"
#include "engine/engine_state.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace quorvel {

// What the commands reach; every object must outlive the dispatcher and the tasks it starts.
struct CommandDeps {
    Shell & shell;
    CommandHost & host;
    UpdateService & updater;
    TaskRunner & tasks;  // runs update_check and update_install
    EngineState & engine;
    const DownloadProgress & download;
    std::atomic<bool> & capture_armed;  // while set, the hot key is free and holds do not start
};

class CommandDispatcher {
  public:
    explicit CommandDispatcher(CommandDeps deps) : deps_(deps) {}

    // Answers the call and returns true, or returns false (nothing answered, nothing run) when no
    // command has exactly that name.
    bool operator()(CommandCall & call);

  private:
    CommandDeps deps_;
};

// The names of all commands, in the order of the router's table.
std::vector<std::string_view> command_names();

}  // namespace quorvel
