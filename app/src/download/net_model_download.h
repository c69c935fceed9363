// The engine loader's model download over the network facility: fetches into the models folder,
// reporting progress into the shared record the pages read.
#pragma once

#include "download/download_progress.h"
#include "download/http_client.h"
#include "engine/model_download.h"

namespace quorvel {

class NetModelDownload : public ModelDownload {
  public:
    NetModelDownload(DownloadNet & net, DownloadProgress & progress) : net_(net), progress_(progress) {}

    std::string address() const override;
    Result<std::filesystem::path> fetch(const std::filesystem::path & models_dir) override;
    void finished() override { progress_.finish(); }
    Result<std::string> file_sha256(const std::filesystem::path & path) override { return net_.file_sha256(path); }
    std::string published_sha256() const override;

  private:
    DownloadNet & net_;
    DownloadProgress & progress_;
};

}  // namespace quorvel
