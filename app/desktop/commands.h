// The commands the pages can call so far: the ones the application library already serves.
#pragma once

#include "shell/command.h"
#include "shell/shell.h"

namespace quorvel {

// The program's version, as update_current answers it.
inline constexpr std::string_view kAppVersion = "0.3.1";

// Routes config_get, config_set, history_state, stats_state, stats_import and update_current;
// every other name is not handled.
CommandRouter basic_commands(Shell & shell);

}  // namespace quorvel
