// The model download's network facility over libcurl: HTTPS only (redirects included), proxies from
// the environment as libcurl reads them, the system's trust store.
#pragma once

#include "download/http_client.h"

namespace quorvel {

class CurlDownloadNet : public DownloadNet {
  public:
    // QUORVEL_TEST_CA_FILE, when set, names the certificate authorities to trust instead of the
    // system's; tests point it at the authority they made for their local server.
    Result<std::unique_ptr<HttpClient>> make_client(const HttpClientOptions & options) override;
    Result<std::string> file_sha256(const std::filesystem::path & path) override;
};

}  // namespace quorvel
