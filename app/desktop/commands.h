// The commands the pages can call so far: the ones the application library already serves.
#pragma once

#include "commands/app_version.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace quorvel {

// Routes config_get, config_set, history_state, stats_state, stats_import and update_current;
// every other name is not handled.
CommandRouter basic_commands(Shell & shell);

}  // namespace quorvel
