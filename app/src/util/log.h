// Application log lines: one line each on standard error, starting with a bracketed area tag.
#pragma once

#include <string_view>

namespace quorvel {

// Writes `line` and a line feed with one system call, so lines of concurrent threads never mix.
void log_line(std::string_view line);

}  // namespace quorvel
