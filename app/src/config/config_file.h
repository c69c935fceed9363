// config.json: only the entries the user changed. Every reader lays the file over the defaults
// afresh, so a change takes effect at the next reading without a reload step.
#pragma once

#include <filesystem>

#include "config/defaults.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// Computed at every call: TAMSIK_CONFIG when set (and valid UTF-8); else config.json in the data
// folder (created if missing, failures ignored); else beside the executable; else "config.json".
std::filesystem::path config_path();

// The file's entries; an empty object when the file does not exist. Errors: "could not read {}: {}",
// "{} is not valid JSON: {}", "{} is not a JSON object".
Result<AppConfig> load_config_file(const std::filesystem::path & path);

// The defaults with the file's entries laid over them: known keys keep their default position,
// other keys follow in the file's order. Values are taken as they are, of any type.
AppConfig merge_config(const AppConfig & file);

// The settings in effect: the file at config_path merged over the defaults, or the defaults
// alone when the file cannot be loaded.
AppConfig config_snapshot();

// The reply of config_get: {"path", "exists", "config", "defaults"}, or the file's load error.
Result<Json> config_state();

}  // namespace quorvel
