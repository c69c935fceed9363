// The JSON value of the program's commands, events and files.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel {

// Keeps entries in insertion order, as every JSON object the program writes does.
using Json = nlohmann::ordered_json;

}  // namespace quorvel
