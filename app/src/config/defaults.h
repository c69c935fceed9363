// The program's settings: one JSON object whose keys, order, types and defaults are fixed here.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvel {

// Keeps entries in insertion order, as every JSON object the program writes does.
using AppConfig = nlohmann::ordered_json;

// A new object with the 25 settings in their fixed order.
AppConfig default_config();

}  // namespace quorvel
