// The writer of config.json: two-space indentation, keys in their order, and pure ASCII (every
// character outside printable ASCII written as \u escapes of its UTF-16 code units). No line
// break follows the closing brace.
#pragma once

#include <string>
#include <string_view>

#include "config/defaults.h"

namespace quorvel {

std::string write_json_pretty(const AppConfig & value, int depth);

void write_json_string(std::string & out, std::string_view text);

// A line break and two spaces per nesting level.
void write_json_indent(std::string & out, int depth);

}  // namespace quorvel
