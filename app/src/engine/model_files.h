// Where model files are looked for. They are not part of the program: the first folder of a fixed
// list that holds the file wins, and downloads go to the data folder's "models" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel {

// The file name of a model id ("parakeet", "parakeet-q8", "large-v3"); nothing for any other id.
std::optional<std::string_view> model_file_name(std::string_view id);

// The data folder joined with "models" (not created here); nothing without a data folder.
std::optional<std::filesystem::path> models_dir();

// The path of the first existing regular file (links followed) for the id, searching, in order:
// TAMSIK_MODEL_DIR (when set and valid UTF-8; empty names the current folder), models_dir(),
// "models" beside the executable, and the install's data folder <prefix>/share/quorvel/models.
// Fails with "unknown model id: {}" or "model not found: {}" (every candidate, joined with "; ").
// The environment, the data folder and the executable are looked at afresh on every call.
Result<std::filesystem::path> resolve_model(std::string_view id);

// resolve_model with `models` in the place of models_dir().
Result<std::filesystem::path> resolve_model(std::string_view id, const std::optional<std::filesystem::path> & models);

namespace detail {

// The folders to search, in order; an absent one is left out.
std::vector<std::filesystem::path> model_folders(const std::optional<std::filesystem::path> & env_dir,
                                                 const std::optional<std::filesystem::path> & models,
                                                 const std::optional<std::filesystem::path> & exe_dir);

// resolve_model over the given folders.
Result<std::filesystem::path> resolve_model_in(std::string_view id, const std::vector<std::filesystem::path> & folders);

}  // namespace detail
}  // namespace quorvel
