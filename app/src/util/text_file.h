// Reading a whole file as UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace quorvel {

// The file's bytes, whatever their encoding; nothing when the file does not exist. Any other
// failure gives the system's reason alone.
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path & path);

// The file's text; nothing when the file does not exist. Any other failure, text that is not
// valid UTF-8 included, gives the reason alone (the caller adds what it was reading).
Result<std::optional<std::string>> read_text_file(const std::filesystem::path & path);

// A path as text for messages and pages (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path & path);

// The system's description of an error number.
std::string system_error_text(int err);

}  // namespace quorvel
