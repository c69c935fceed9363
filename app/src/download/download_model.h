// Fetching the speech model into the models folder: 8 MiB ranges into "<file>.part", resumed from
// that file's length by the next call, checked by length and SHA-256, then renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "download/http_client.h"
#include "download/model_source.h"
#include "util/result.h"

namespace quorvel {

// Called with the bytes stored so far and the file's full size.
using DownloadProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Returns models_dir/source.file once it is in place and verified, or a one-line error text. The
// text keeps the fixed words the engine loader turns into a user sentence ("checksum", "offline",
// "download setup failed", "interrupted", "stopped at", "model download failed", "could not write",
// "could not create", "could not move", "could not replace"). Without a configured source nothing
// is touched and the text says where to put the file. Blocks until done; no retry inside.
Result<std::filesystem::path> download_model(const std::filesystem::path & models_dir,
                                             const DownloadProgressFn & on_progress, DownloadNet & net,
                                             const ModelSource & source = configured_model_source());

}  // namespace quorvel
