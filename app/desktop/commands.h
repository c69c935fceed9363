// The commands the pages can call so far: the ones the application library already serves.
#pragma once

#include "inject/inject_method.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "util/guarded.h"

namespace quorvel {

// The program's version, as update_current answers it.
inline constexpr std::string_view kAppVersion = "0.3.1";

// Routes config_get, config_set, history_state, stats_state, stats_import, update_current and
// set_method (into `method`); every other name is not handled.
CommandRouter basic_commands(Shell & shell, Guarded<InjectMethod> & method);

}  // namespace quorvel
