// What the model download and the updater need of the network facility: an HTTP client that
// fetches a whole address or one byte range at a time and hands the answer over as it arrives, and
// the digest of a finished file.
// The platform layer implements it; the download's decisions stay here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace quorvel {

// Receives one response. Returning false from either call stops the transfer.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // The body's length as the final response announces it (nothing when it gives none); comes
    // just before on_status.
    virtual void on_length(std::optional<uint64_t> length) { (void)length; }
    // The final status code, once its headers are in (redirects already followed).
    virtual bool on_status(long code) = 0;
    // The next piece of the body, in order.
    virtual bool on_body(std::span<const char> data) = 0;
};

// How a range request ended.
enum class FetchEnd {
    complete,     // status and whole body delivered
    stopped,      // the sink stopped it
    offline,      // no response: the connection failed or timed out
    no_response,  // no response for any other reason
    body_broken,  // the status came, then the body broke off or timed out
};

struct FetchResult {
    FetchEnd end = FetchEnd::complete;
    std::string error;  // the client's own one-line text, for every end but complete and stopped
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // From sending a request until the end of its body.
    std::chrono::milliseconds request_timeout{180'000};
    std::string user_agent;
};

// One client for one download; it reuses its connection between requests.
class HttpClient {
  public:
    virtual ~HttpClient() = default;
    // GET `url` with "Range: bytes={first}-{last}". on_status comes before any on_body, and
    // always before `complete` or `body_broken` is returned.
    virtual FetchResult get_range(const std::string & url, uint64_t first, uint64_t last, ResponseSink & sink) = 0;
    // A plain GET of the whole of `url`, with the same guarantees.
    virtual FetchResult get(const std::string & url, ResponseSink & sink) = 0;
};

class DownloadNet {
  public:
    virtual ~DownloadNet() = default;
    // Fails with the client's own reason.
    virtual Result<std::unique_ptr<HttpClient>> make_client(const HttpClientOptions & options) = 0;
    // The SHA-256 of the file's whole content as 64 lower-case hexadecimal digits; fails with
    // "open {}: {}" or "read {}: {}" (path, the system's reason).
    virtual Result<std::string> file_sha256(const std::filesystem::path & path) = 0;
};

}  // namespace quorvel
