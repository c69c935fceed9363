// The config_set command: checks a patch against the defaults, saves only what differs, tells
// every window and applies the changes that need action (hot key, hold keys, engine).
#pragma once

#include "config/defaults.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// The lowest and highest "samplerate" the resampler serves; a lower rate would make its kernel
// table grow without bound.
inline constexpr double kMinSampleRate = 8000;
inline constexpr double kMaxSampleRate = 192000;

// `patch`: a JSON object of entries to set. Answers the settings in effect after the change, or
// the first failure's text; on failure nothing is written and a swapped hot key is swapped back.
Result<AppConfig> config_set(Shell & shell, const Json & patch);

// The check of one patch entry against the defaults, or its error text.
Status validate_setting(const AppConfig & defaults, const std::string & key, const Json & value);

}  // namespace quorvel
