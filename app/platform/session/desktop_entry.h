// The desktop entry that names the program to the desktop: its portals take an app id only when a
// desktop entry of that id is installed, and a program started from a terminal has none of its own.
// Written into the user's applications folder at start unless an installed or hand-made entry of
// that id is there; hidden from menus, since the executable it names may need the build root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel::session {

// `path` as one argument of an Exec line: quoted and escaped so that a desktop runs exactly that
// file, whatever characters it holds (spaces, quotes, "$", backslashes, line feeds).
std::string exec_argument(std::string_view path);

// The entry's text for `executable`; its first line marks it as the program's own.
std::string desktop_entry_text(const std::filesystem::path & executable);

// Where the entry of `app_id` goes: `data_home`/applications/`app_id`.desktop.
std::filesystem::path desktop_entry_path(const std::filesystem::path & data_home, std::string_view app_id);

// Writes the entry of `app_id` for `executable` under `data_home` (readable by all, writable by
// the user only), unless one of `data_dirs` has it installed or a file there is not the program's
// own; an up-to-date entry is left as it is. Fails for a path no entry can name (not UTF-8, or
// holding a "%").
Status place_desktop_entry(const std::filesystem::path & data_home, const std::string & data_dirs,
                           std::string_view app_id, const std::filesystem::path & executable);

}  // namespace quorvel::session
