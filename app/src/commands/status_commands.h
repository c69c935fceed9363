// The bodies of the status and utility commands: status replies, fixed lists and texts, and the
// check of the window frame's colours.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "commands/command_host.h"
#include "download/download_progress.h"
#include "engine/engine_state.h"
#include "util/json.h"
#include "util/result.h"

namespace quorvel {

// The display name of a model file.
std::string model_label(const std::filesystem::path & model_file);

// {"hasEngine", "error"?, "modelsFolder"?, "device"?, "model"?, "gpuCompiled", "download"?}, each
// field read under its own lock; a broken lock leaves its key out. With an error comes the folder
// the speech model belongs in (`models_folder`, when there is one), so the page can show it whole.
Json engine_status(const EngineState & engine, const DownloadProgress & download,
                   const std::optional<std::filesystem::path> & models_folder);

// {"modelChoices", "micName", "hasEngine", "configPath", "input": {"wayland", "hotkey", "typing"}},
// or the configuration file's load error.
Result<Json> settings_state(const EngineState & engine, const InputPaths & input);

Json enhance_modes();
Json app_labels();

// "#RRGGBB" with blanks around it allowed.
std::optional<std::array<uint8_t, 3>> parse_rgb(std::string_view text);

}  // namespace quorvel
