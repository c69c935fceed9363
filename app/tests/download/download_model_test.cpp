// The download's decisions where the network facility itself fails, through a scripted facility.
#include "download/download_model.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;

// Answers every range with 206 and its bytes of `content`.
class ScriptedClient : public HttpClient {
  public:
    // Holds references, not copies: the bytes and the counter live in ScriptedNet, so the count is
    // still there after the download has let its client go, and the net must outlive each client
    // it makes.
    explicit ScriptedClient(const std::string & content, int & requests) : content_(content), requests_(requests) {}
    FetchResult get_range(const std::string &, uint64_t first, uint64_t last, ResponseSink & sink) override {
        ++requests_;
        // A sink that turns down the status or the bytes ends the request as stopped, not
        // complete.
        if (!sink.on_status(206)) return {FetchEnd::stopped, {}};
        // The last offset is inclusive: a range of 0 to 999 gives 999 - 0 + 1 = 1000 bytes. The
        // range isn't checked against the content, so the size in the model source must not exceed
        // it.
        if (!sink.on_body({content_.data() + first, last - first + 1})) return {FetchEnd::stopped, {}};
        return {FetchEnd::complete, {}};
    }
    FetchResult get(const std::string &, ResponseSink &) override {
        ADD_FAILURE() << "the model download asked for the whole file at once";
        return {FetchEnd::no_response, "no plain requests here"};
    }

  private:
    const std::string & content_;
    int & requests_;
};

// Either of its two steps can be made to fail by setting an error text; otherwise it serves 1000
// bytes and answers with a fixed digest, whatever the file holds.
class ScriptedNet : public DownloadNet {
  public:
    Result<std::unique_ptr<HttpClient>> make_client(const HttpClientOptions & options) override {
        options_ = options;
        if (setup_error) return Error{*setup_error};
        return std::unique_ptr<HttpClient>(std::make_unique<ScriptedClient>(content, requests));
    }
    Result<std::string> file_sha256(const fs::path & path) override {
        // The path is joined to the message so that a test can tell which file was being hashed,
        // the partial one or the one in its final place.
        if (digest_error) return Error{*digest_error + path.string()};
        // Equal to the digest in source_, so a finished download passes its check without real
        // hashing.
        return std::string(64, 'a');
    }

    std::string content = std::string(1000, 'm');
    std::optional<std::string> setup_error, digest_error;
    HttpClientOptions options_;
    int requests = 0;
};

class DownloadModelTest : public ::testing::Test {
  protected:
    // Keeps the done count of each report and drops the total; an empty reports_ means the
    // download never got as far as reporting.
    Result<fs::path> download() {
        return download_model(
            dir_.path(), [this](uint64_t done, uint64_t) { reports_.push_back(done); }, net_, source_);
    }

    TempDir dir_;
    ScriptedNet net_;
    ModelSource source_{.url = "https://models.example/m.gguf", .sha256 = std::string(64, 'a'), .size = 1000};
    // Built from dir_, so it has to stay declared after it.
    fs::path part_ = dir_.path() / (downloaded_model_file() + ".part");
    std::vector<uint64_t> reports_;
};

TEST_F(DownloadModelTest, ClientSettings) {
    source_.connect_timeout = std::chrono::milliseconds(15'000);
    source_.request_timeout = std::chrono::milliseconds(180'000);
    ASSERT_TRUE(download().ok());
    EXPECT_EQ(net_.options_.user_agent, "Quorvel/" QUORVEL_TEST_PROJECT_VERSION);
    EXPECT_EQ(net_.options_.connect_timeout, std::chrono::milliseconds(15'000));
    EXPECT_EQ(net_.options_.request_timeout, std::chrono::milliseconds(180'000));
    // All 1000 bytes come in a single range request.
    EXPECT_EQ(net_.requests, 1);
}

TEST_F(DownloadModelTest, SetupFailureTouchesNothing) {
    net_.setup_error = "no TLS";
    // Stands for an earlier, interrupted download; a failed setup must leave these five bytes as
    // they are.
    test::write_bytes(part_, "12345");
    EXPECT_EQ(download().error(), "download setup failed: no TLS");
    EXPECT_EQ(test::read_bytes(part_), "12345");
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(net_.requests, 0);
}

TEST_F(DownloadModelTest, DigestFailuresEndTheCallUnchanged) {
    net_.digest_error = "read failed: ";
    EXPECT_EQ(download().error(), "read failed: " + part_.string());
    EXPECT_EQ(fs::file_size(part_), 1000u);  // kept for the next attempt

    // A whole file at the target's place that cannot be hashed is neither used nor replaced.
    const fs::path target = dir_.path() / downloaded_model_file();
    // The renamed file has the full 1000 bytes, so the second call gets to hash it where the
    // finished model belongs.
    fs::rename(part_, target);
    // The first call has already counted its request; from zero, the check below covers the second
    // call alone.
    net_.requests = 0;
    EXPECT_EQ(download().error(), "read failed: " + target.string());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(net_.requests, 0);
}

}  // namespace
}  // namespace quorvel
