// What the engine loader needs of the model download: fetching the default model file into the
// models folder, and the checksum that tells a damaged file from a good one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorvel {

class ModelDownload {
  public:
    virtual ~ModelDownload() = default;

    // Where the model comes from, for the log.
    virtual std::string address() const = 0;

    // Puts the default model file into `models_dir` (created when missing), reporting progress
    // into the shared state: the installed file's path, or a message whose fixed words decide
    // the sentence the user sees.
    virtual Result<std::filesystem::path> fetch(const std::filesystem::path & models_dir) = 0;

    // Marks the download progress inactive; called after every fetch, whatever its outcome.
    virtual void finished() = 0;

    // The file's SHA-256 as 64 lower-case hex digits, or "open {}: {}" / "read {}: {}".
    virtual Result<std::string> file_sha256(const std::filesystem::path & path) = 0;

    // The digest the default model file must have; empty when none is known, and then no file
    // is judged damaged.
    virtual std::string published_sha256() const = 0;
};

}  // namespace quorvel
