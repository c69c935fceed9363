// The installed program that an update replaces, and its restart.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace quorvel {

struct InstalledProgram {
    std::filesystem::path folder;      // the folder an update replaces as a whole
    std::filesystem::path executable;  // the program inside it, relative to `folder`
};

// The program folder of `executable` (an absolute path): the folder above its "bin" folder, or else
// its own folder. An update replaces that folder whole, so only a folder of Quorvel's own (one whose
// name holds "quorvel" in any case) counts; a shared prefix such as /usr or /usr/local gives nothing.
std::optional<InstalledProgram> program_of(const std::filesystem::path & executable);

// program_of the running executable; nothing when it cannot be determined.
std::optional<InstalledProgram> installed_program();

// Replaces the process with `executable`; returns only when that fails, with the reason.
Status restart_program(const std::filesystem::path & executable);

// Puts `staged` in the place of `program.folder` by renames, keeping the old folder at `previous`
// until the new one is in place; on failure the old folder is where it was. Removes `previous`
// afterwards (a failure to do so is ignored).
Status swap_in(const std::filesystem::path & staged, const std::filesystem::path & folder,
               const std::filesystem::path & previous);

}  // namespace quorvel
