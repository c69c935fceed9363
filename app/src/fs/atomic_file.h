// Whole-file replacement that readers never see half done: the new contents go to a temporary
// file beside the target, reach stable storage, and are renamed over the target in one step.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace quorvel {

// Fails with "could not save {path}: {reason}"; the target is then as it was and no temporary
// file is left behind, except after a failed sync of the folder: the target then holds the new
// contents, but a power cut may still undo the replacement.
Status save_file_atomic(const std::filesystem::path & path, std::string_view contents);

// The same for a secret: the file (and its temporary) can be read and written by the user only.
Status save_private_file_atomic(const std::filesystem::path & path, std::string_view contents);

// The same for a file others read but only the user may change (mode 0644, whatever the umask).
Status save_readable_file_atomic(const std::filesystem::path & path, std::string_view contents);

// The temporary file used for `path`: its extension replaced by "json.tmp" (config.json →
// config.json.tmp, history.jsonl → history.json.tmp, settings → settings.json.tmp).
std::filesystem::path atomic_temp_path(const std::filesystem::path & path);

namespace detail {

enum class SaveStep { kOpen, kWrite, kSync, kClose, kRename, kSyncFolder };

// Asked before each step; a non-zero answer makes that step fail with that error number.
using SaveFault = std::function<int(SaveStep)>;

// `mode` is the file's permission bits, whatever the umask or an older temporary file allow.
Status save_file_atomic(const std::filesystem::path & path, std::string_view contents, const SaveFault & fault,
                        mode_t mode = 0666);

}  // namespace detail
}  // namespace quorvel
