// The program's settings: one JSON object whose keys, order, types and defaults are fixed here.
#pragma once

#include "util/json.h"

namespace quorvel {

// A settings object: the defaults, config.json's entries, or the two merged.
using AppConfig = Json;

// A new object with the 25 settings in their fixed order.
AppConfig default_config();

}  // namespace quorvel
