/*
 * Follows the link that Linux keeps at /proc/self/exe, so neither the working directory nor
 * argv[0] matters.
 */
#include "util/executable.h"

#include <system_error>

namespace quorvel {

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace quorvel
