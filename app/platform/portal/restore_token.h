// The remote desktop portal's restore token: the desktop's word that the user allowed remote input,
// so that a later start is not asked again. It is a credential of sorts: kept in the data folder,
// readable by the user only, and never written to the log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace quorvel::portal {

class RestoreTokenFile {
  public:
    explicit RestoreTokenFile(std::filesystem::path path) : path_(std::move(path)) {}
    // In the data folder; none when there is no data folder.
    static std::optional<RestoreTokenFile> in_data_folder();

    std::optional<std::string> load() const;
    Status save(const std::string & token) const;
    const std::filesystem::path & path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quorvel::portal
