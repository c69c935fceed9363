/*
 * Launches the desktop's opener as a child process, and derives the autostart folder from the
 * environment without creating it.
 */
#include "commands/open_path.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>

#include "util/threads.h"

extern char ** environ;

namespace quorvel {

Status open_path(const std::string & path) {
    std::string program = "xdg-open";
    std::string argument = path;
    char * argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0) {
        return Error{std::format("could not open {}: {}", path, std::strerror(err))};
    }
    // The wait has its own thread so the caller does not block and the ended child does not stay a
    // zombie; a signal that interrupts waitpid only repeats it.
    spawn_detached([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

std::filesystem::path autostart_dir() {
    if (const char * config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return std::filesystem::path(config) / "autostart";
    }
    const char * home = std::getenv("HOME");
    // Without HOME the result is the relative path .config/autostart.
    return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

}  // namespace quorvel
