// The data folder, where config.json, history.jsonl, stats.json and the models folder live:
// $XDG_DATA_HOME/Quorvel (by default ~/.local/share/Quorvel). The maker's earlier product kept
// its data in a "Tamsik" folder beside it, which is moved into place once.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel {

// Decided once per process on first use (concurrent first calls wait for the one decision);
// absent when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::optional<std::filesystem::path> app_data_dir();

namespace detail {

// The folder that holds the data folder, from the environment.
std::optional<std::filesystem::path> data_base_dir();

// Chooses the data folder inside `base`, moving the older folder into place when only it exists.
std::filesystem::path init_app_data_dir(const std::filesystem::path & base);

}  // namespace detail
}  // namespace quorvel
