/*
 * Finds the program folder from the running executable, exchanges it for a staged one by renames,
 * and restarts by replacing the process image. The executable has to be looked up before the swap,
 * because afterwards /proc/self/exe follows the old file to its new path or marks it deleted.
 */
#include "update/installed_program.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/text_file.h"
#include "util/unicode.h"

namespace quorvel {
namespace fs = std::filesystem;

std::optional<InstalledProgram> program_of(const fs::path & executable) {
    if (!executable.is_absolute() || !executable.has_parent_path()) return std::nullopt;
    const fs::path dir = executable.parent_path();
    InstalledProgram program{dir, executable.filename()};
    // /opt/Quorvel/bin/quorvel gives /opt/Quorvel and bin/quorvel, while /usr/bin/quorvel gives
    // /usr, which the name check below refuses.
    if (dir.filename() == "bin") program = {dir.parent_path(), fs::path("bin") / executable.filename()};
    if (to_lower(display_path(program.folder.filename())).find("quorvel") == std::string::npos) return std::nullopt;
    return program;
}

std::optional<InstalledProgram> installed_program() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return program_of(exe);
}

Status restart_program(const fs::path & executable) {
    const std::string path = executable.string();
    // Only the path is passed on; the current command-line arguments are dropped.
    char * const argv[] = {const_cast<char *>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    return Error{"could not start " + display_path(executable) + ": " + system_error_text(errno)};
}

Status swap_in(const fs::path & staged, const fs::path & folder, const fs::path & previous) {
    std::error_code ec;
    // A folder cannot be renamed onto a non-empty one, so leftovers go first.
    fs::remove_all(previous, ec);
    fs::rename(folder, previous, ec);
    if (ec) return Error{"could not move " + display_path(folder) + " aside: " + ec.message()};
    fs::rename(staged, folder, ec);
    if (ec) {
        // Copied now because the rollback below overwrites `ec`.
        const std::string reason = ec.message();
        fs::rename(previous, folder, ec);
        return Error{"could not move the new version into " + display_path(folder) + ": " + reason};
    }
    fs::remove_all(previous, ec);
    return {};
}

}  // namespace quorvel
