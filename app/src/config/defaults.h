// The program's settings: one JSON object whose keys, order, types and defaults are fixed here.
#pragma once

#include "util/json.h"

namespace quorvel {

// The settings as one object: the defaults, with config.json's entries laid over them where read.
using AppConfig = Json;

// A new object with the 25 settings in their fixed order.
AppConfig default_config();

}  // namespace quorvel
