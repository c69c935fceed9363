/*
 * Answers for builds without a model download: fetching and checksums fail with a message and
 * touch neither network nor disk.
 */
#include "engine/model_download.h"

#include <format>

#include "engine/model_files.h"
#include "util/text_file.h"

namespace quorvel {

Result<std::filesystem::path> NoModelDownload::fetch(const std::filesystem::path & models_dir) {
    // load_failure_sentence recognises the opening words "model not found".
    return Error{std::format("model not found: this build has no model download; put {} into {}",
                             *model_file_name("parakeet"), display_path(models_dir))};
}

Result<std::string> NoModelDownload::file_sha256(const std::filesystem::path & path) {
    return Error{std::format("open {}: this build has no checksum without the model download", display_path(path))};
}

}  // namespace quorvel
