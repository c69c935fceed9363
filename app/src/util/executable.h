// Where the running program lives, for the files that sit beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// The folder of the running executable; nothing when it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

}  // namespace quorvel
