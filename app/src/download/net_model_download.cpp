/*
 * Connects the engine loader's download interface to download_model, reading the source settings
 * again on each call.
 */
#include "download/net_model_download.h"

#include "download/download_model.h"
#include "download/model_source.h"

namespace quorvel {

std::string NetModelDownload::address() const {
    const ModelSource source = configured_model_source();
    return source.url.empty() ? "(no download address)" : source.url;
}

Result<std::filesystem::path> NetModelDownload::fetch(const std::filesystem::path & models_dir) {
    // A fresh reporter per call: its percent memory starts empty.
    ProgressReporter reporter(progress_);
    // std::ref avoids copying the reporter into the callback. The local stays valid because
    // download_model returns only when finished.
    return download_model(models_dir, std::ref(reporter), net_);
}

std::string NetModelDownload::published_sha256() const { return configured_model_source().sha256; }

}  // namespace quorvel
