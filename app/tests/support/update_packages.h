// Update packages and their signatures made at test time: tar.gz archives written by Python's
// tarfile and a minisign key pair made afresh for each object with the minisign tool.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/numpy_ref.h"

namespace quorvel::test {

// Writes the entries (see make_package.py) as a tar.gz archive at `out`.
void make_package(const std::filesystem::path & out, const nlohmann::json & entries);

// The base64 of a file's bytes.
std::string base64_of_file(const std::filesystem::path & path);

class MinisignKeys {
  public:
    MinisignKeys();
    // The public key as the update settings hold it: the base64 of the key file.
    std::string pubkey() const;
    // The key line alone.
    std::string key_line() const;
    // The base64 of the signature file of `file`; `legacy` signs the content instead of its digest.
    std::string sign(const std::filesystem::path & file, bool legacy = false,
                     const std::string & trusted_comment = "timestamp:0") const;

  private:
    sornak::test::TempDir dir_;
};

}  // namespace quorvel::test
