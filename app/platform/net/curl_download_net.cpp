/*
 * Runs GET requests through libcurl and passes each response to the caller's sink as it arrives.
 * make_client prepares a handle with the options that stay the same, CurlClient reuses it for one
 * request after another, and a Transfer per request links libcurl's callbacks to the sink. The
 * sink hears the length, then the status, then the body, and can stop at the status or at any
 * piece of the body. The handle and its error buffer are shared between requests, so a client can
 * run one request at a time.
 */
#include "curl_download_net.h"

#include <curl/curl.h>

#include <cstdlib>
#include <format>
#include <mutex>
#include <optional>
#include <string_view>

#include "file_sha256.h"

namespace quorvel {
namespace {

// The result is kept, so later callers see a failed initialization too instead of going on to
// create a handle.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

struct EasyFree {
    void operator()(CURL * easy) const { curl_easy_cleanup(easy); }
};

struct ListFree {
    void operator()(curl_slist * list) const { curl_slist_free_all(list); }
};

// Codes that mean the server could not be reached in time, as opposed to other failures.
bool is_offline(CURLcode code) {
    // Other failures, such as a rejected certificate, are not offline: the server was reached, but
    // gave no usable response.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

// One response in flight: hands the final status to the sink when its headers end.
struct Transfer {
    CURL * easy;
    ResponseSink & sink;
    // Tells perform whether a failure came before or after the sink learned of a response.
    bool status_sent = false;
    // Set when the sink declines to go on. libcurl reports that as a write error, so this flag is
    // what tells a refusal from a real failure.
    bool stopped = false;

    // The length goes first, so the sink knows it when it decides on the status. libcurl gives -1
    // for an unknown length, which becomes an empty optional. Returns false when the sink wants no
    // body.
    bool send_status() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        sink.on_length(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
        status_sent = true;
        if (!sink.on_status(code)) stopped = true;
        return !stopped;
    }

    static size_t on_header(char * data, size_t size, size_t count, void * self_ptr) {
        auto & self = *static_cast<Transfer *>(self_ptr);
        const std::string_view line(data, size * count);
        // libcurl calls this once per header line; the blank line closes a block of headers.
        if (line != "\r\n" && line != "\n") return size * count;
        // The end of one response's headers; interim and redirect answers are not the final one.
        long code = 0;
        curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
        // For a 302 followed by a 206, the first block is passed over and the sink hears of the
        // 206 alone. Once a status has gone out, further blocks are ignored.
        if (code < 200 || (code >= 300 && code < 400) || self.status_sent) return size * count;
        // Returning anything but the number of bytes received makes libcurl abort the transfer.
        return self.send_status() ? size * count : 0;
    }

    static size_t on_write(char * data, size_t size, size_t count, void * self_ptr) {
        auto & self = *static_cast<Transfer *>(self_ptr);
        // The status may still be unsent here, for example for a 3xx answer without a redirect
        // target, whose headers were passed over but whose body is delivered.
        if (!self.status_sent && !self.send_status()) return 0;
        if (!self.sink.on_body({data, size * count})) {
            self.stopped = true;
            return 0;
        }
        return size * count;
    }
};

class CurlClient : public HttpClient {
  public:
    CurlClient(std::unique_ptr<CURL, EasyFree> easy) : easy_(std::move(easy)) {
        // The handle keeps a pointer to error_, so this object must stay at its address while the
        // handle is in use; make_client builds it on the heap and hands out a pointer.
        curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_);
    }

    FetchResult get_range(const std::string & url, uint64_t first, uint64_t last, ResponseSink & sink) override {
        // Both ends are inclusive: first 0 and last 1023 ask for 1024 bytes.
        const std::string range = std::format("Range: bytes={}-{}", first, last);
        std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, range.c_str()));
        if (!headers) return {FetchEnd::no_response, "out of memory"};
        return perform(url, headers.get(), sink);
    }

    FetchResult get(const std::string & url, ResponseSink & sink) override { return perform(url, nullptr, sink); }

  private:
    FetchResult perform(const std::string & url, curl_slist * headers, ResponseSink & sink) {
        CURL * easy = easy_.get();
        Transfer transfer{easy, sink};
        // The handle is reused, and the test further down takes a non-empty buffer for the message
        // of this request.
        error_[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Also set when null, which returns to the default headers, so a get after a get_range
        // carries no Range header.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        const CURLcode code = curl_easy_perform(easy);
        // get_range frees the list as soon as this returns, and the handle must not keep pointing
        // to it. libcurl does not copy header lists.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

        // Checked before the code, because a refusal by the sink also makes curl_easy_perform fail
        // and would otherwise pass for a broken body.
        if (transfer.stopped) return {FetchEnd::stopped, {}};
        if (code == CURLE_OK) {
            // Covers a response without a body whose status the header callback passed over; the
            // sink still gets it once.
            if (!transfer.status_sent && !transfer.send_status()) return {FetchEnd::stopped, {}};
            return {FetchEnd::complete, {}};
        }
        std::string text = error_[0] ? error_ : curl_easy_strerror(code);
        // Keeps the message on one line: line breaks turn into spaces, and those at the end are
        // cut off.
        for (char & c : text)
            if (c == '\n' || c == '\r') c = ' ';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // Once the status is out, even a time-out counts as a broken body; offline is reported
        // only when no response had begun.
        if (transfer.status_sent) return {FetchEnd::body_broken, text};
        return {is_offline(code) ? FetchEnd::offline : FetchEnd::no_response, text};
    }

    std::unique_ptr<CURL, EasyFree> easy_;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Result<std::unique_ptr<HttpClient>> CurlDownloadNet::make_client(const HttpClientOptions & options) {
    if (const CURLcode code = global_init(); code != CURLE_OK) return Error{curl_easy_strerror(code)};
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return Error{"the HTTP client could not be created"};
    CURL * e = easy.get();
    const auto check = [](CURLcode code) { return code == CURLE_OK; };
    // The chain stops at the first option libcurl refuses. A build without HTTPS refuses the
    // protocol lists, which leads to the error below. libcurl copies the strings, so options need
    // not outlive this call.
    bool ok =
        check(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()))) &&
        check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()))) &&
        check(curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str())) &&
        check(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L)) && check(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L)) &&
        // The model comes over HTTPS only, redirects included.
        check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https")) &&
        check(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https")) &&
        check(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L)) &&
        // Time-outs without signals: the caller's other threads keep running.
        check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // An empty variable counts as unset and leaves the default authorities in place.
    if (ok)
        if (const char * ca = std::getenv("QUORVEL_TEST_CA_FILE"); ca && *ca)
            ok = check(curl_easy_setopt(e, CURLOPT_CAINFO, ca));
    if (!ok) return Error{"the HTTP client does not support HTTPS downloads"};
    return std::unique_ptr<HttpClient>(std::make_unique<CurlClient>(std::move(easy)));
}

Result<std::string> CurlDownloadNet::file_sha256(const std::filesystem::path & path) {
    // The qualified name picks the free function; the bare name would find this method and call it
    // without end.
    return quorvel::file_sha256(path);
}

}  // namespace quorvel
