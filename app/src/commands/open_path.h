// Showing a file or folder to the user through the desktop's opener.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace quorvel {

// Starts "xdg-open" with `path` as its only argument, found on PATH, without a shell, so no
// character of the path is interpreted. The child keeps the program's standard streams and is
// reaped when it ends. Fails with "could not open {}: {}" when it cannot be started; a child that
// starts and then fails is not noticed.
Status open_path(const std::string & path);

// The folder of the items started at login: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart
// when that is unset or not absolute.
std::filesystem::path autostart_dir();

}  // namespace quorvel
