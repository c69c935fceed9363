// SHA-256 of a whole file.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace quorvel {

// 64 lower-case hexadecimal digits; fails with "open {}: {}" or "read {}: {}" (path, the system's
// reason). Reads 1 MiB at a time.
Result<std::string> file_sha256(const std::filesystem::path & path);

}  // namespace quorvel
