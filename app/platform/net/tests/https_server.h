// The local HTTPS server of the download tests (range_server.py), started with the object and
// stopped with it; its certificate authority is made afresh each time.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/numpy_ref.h"

namespace quorvel::test {

class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer & operator=(const HttpsServer &) = delete;

    std::string url() const;
    // The address of `path` ("/latest.json") on this server.
    std::string url_of(const std::string & path) const;
    std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

    // Serves `content` from now on, answering the next requests by `plan` (see range_server.py)
    // and forgetting the requests seen so far.
    void serve(const std::string & content, const nlohmann::json & plan = nlohmann::json::array());
    // Serves each path's content, the first path's for any other path.
    void serve_files(const std::map<std::string, std::string> & files,
                     const nlohmann::json & plan = nlohmann::json::array());
    // The Range header of every request since serve(), in order ("GET {path}" for one without).
    std::vector<std::string> requests() const;

  private:
    sornak::test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Output written to standard error while alive.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture & operator=(const StderrCapture &) = delete;
    std::vector<std::string> lines() const;

  private:
    sornak::test::TempDir dir_;
    int saved_ = -1;
};

// SHA-256 of a file computed by Python's hashlib.
std::string reference_sha256(const std::filesystem::path & path);

}  // namespace quorvel::test
