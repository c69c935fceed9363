// Messages of the JSON library as users see them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvel {

// The error's message without its leading "[json.exception.parse_error.101] " tag, which says
// nothing to a user; the rest names the line and column.
std::string json_error_text(const nlohmann::json::exception & e);

}  // namespace quorvel
