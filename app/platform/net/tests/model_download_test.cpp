// The model download over the real HTTPS client against a local server that misbehaves on request.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "curl_download_net.h"
#include "download/download_model.h"
#include "https_server.h"
#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// Two ranges: one whole and one short.
constexpr uint64_t kSize = 8 * 1024 * 1024 + 1024 * 1024 + 12345;
// Both ends of a range count. kSize is 8388608 + 1048576 + 12345 = 9449529 bytes, so the first
// range of 8 MiB ends at 8388607 and the second at the last byte, 9449528. A new kSize needs these
// texts changed by hand.
constexpr char kFirstRange[] = "bytes=0-8388607";
constexpr char kSecondRange[] = "bytes=8388608-9449528";

// The standard fixes what std::mt19937 yields for a seed, so a seed stands for the same bytes in
// every run; seeds 1 and 2 give two models of equal length.
std::string model_bytes(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(kSize, '\0');
    for (char & c : bytes) c = static_cast<char>(rng());
    return bytes;
}

std::string text_of(const Result<fs::path> & result) { return result ? "ok" : result.error(); }

// SetUp describes the model in source_ and lets the shared server answer normally; a test then
// calls serve() again with a plan for the trouble it wants. download() runs download_model() over
// a real client into the test's own folder. The outcome is read from the result text, the part and
// target files, the Range headers the server saw and the progress reports.
class ModelDownloadTest : public ::testing::Test {
  protected:
    // Has to run before a fixture object exists, because the initializer of ca_ dereferences
    // server_. The digest comes from a separate SHA-256 implementation, so an error in the
    // downloader's own hashing can't agree with itself.
    static void SetUpTestSuite() {
        server_ = new test::HttpsServer();
        content_ = new std::string(model_bytes(1));
        TempDir scratch;
        write_bytes(scratch.path() / "model", *content_);
        digest_ = new std::string(test::reference_sha256(scratch.path() / "model"));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete content_;
        delete digest_;
    }

    void SetUp() override {
        source_.url = server_->url();
        source_.sha256 = *digest_;
        source_.size = kSize;
        server_->serve(*content_);
    }

    // Clears the reports first, so after a second call in the same test progress_ describes that
    // call alone.
    Result<fs::path> download() {
        progress_.clear();
        return download_model(
            models_, [this](uint64_t done, uint64_t total) { progress_.emplace_back(done, total); }, net_, source_);
    }

    // file_size() throws when the file is missing, so a vanished part file fails the test instead
    // of passing for an empty one.
    uint64_t part_length() const { return fs::file_size(part_); }
    void expect_model_in_place() {
        EXPECT_FALSE(fs::exists(part_));
        ASSERT_TRUE(fs::exists(target_));
        // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings of nine
        // megabytes.
        EXPECT_TRUE(read_bytes(target_) == *content_);
    }
    // Stops at the opening parenthesis, as the cause after it varies. Tests match it as a prefix
    // with rfind(text, 0) == 0, or append the cause where that is fixed.
    std::string interrupted(uint64_t at) const {
        return "the model download was interrupted at " + std::to_string(at) + " of " + std::to_string(kSize) +
               " bytes (";
    }

    static inline test::HttpsServer * server_ = nullptr;
    static inline std::string * content_ = nullptr;
    static inline std::string * digest_ = nullptr;

    test::ScopedEnv ca_{"QUORVEL_TEST_CA_FILE", server_->ca_file().string()};
    // libcurl takes a proxy from these variables, in either case; one set on the developer's
    // machine could draw the requests away from the local server.
    test::ScopedEnv no_proxy_{"https_proxy", std::nullopt};
    test::ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
    test::ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
    test::ScopedEnv no_all_proxy_lower_{"all_proxy", std::nullopt};
    TempDir dir_;
    // Members initialize in the order declared, so dir_, models_ and then the two file paths must
    // stay in this order. The folder itself is not created here: download_model() has to make it.
    fs::path models_ = dir_.path() / "data" / "models";
    fs::path target_ = models_ / downloaded_model_file();
    fs::path part_ = models_ / (downloaded_model_file() + ".part");
    ModelSource source_;
    CurlDownloadNet net_;
    std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(ModelDownloadTest, FreshDownloadInRanges) {
    test::StderrCapture log;
    const auto result = download();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, target_);
    expect_model_in_place();
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{kFirstRange, kSecondRange}));

    ASSERT_GE(progress_.size(), 3u);
    EXPECT_EQ(progress_.front(), std::make_pair(uint64_t{0}, kSize));
    EXPECT_EQ(progress_.back(), std::make_pair(kSize, kSize));
    // 9449529 bytes in steps of at most 65536 take at least 145 reports after the opening one at
    // 0. Strict growth also rules out reporting the same count twice.
    for (size_t i = 1; i < progress_.size(); ++i) {
        EXPECT_GT(progress_[i].first, progress_[i - 1].first);
        EXPECT_LE(progress_[i].first - progress_[i - 1].first, 65536u);  // one report per chunk written
        EXPECT_EQ(progress_[i].second, kSize);
    }
    // The whole log is compared, so a "resuming" line on a fresh start would fail here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[download] verified " + target_.string()});
}

TEST_F(ModelDownloadTest, ResumesAfterDroppedConnection) {
    // The plan spoils one answer, so a repeated request would have succeeded. The error at 3 << 20
    // = 3145728 shows that a call does not retry by itself but leaves the bytes for the next call.
    server_->serve(*content_, json::array({{{"drop_after", 3 << 20}}}));
    const std::string dropped = text_of(download());
    EXPECT_EQ(dropped.rfind(interrupted(3 << 20), 0), 0u) << dropped;
    EXPECT_EQ(part_length(), 3u << 20);
    EXPECT_FALSE(fs::exists(target_));

    server_->serve(*content_);
    test::StderrCapture log;
    const auto result = download();
    ASSERT_TRUE(result.ok()) << result.error();
    expect_model_in_place();
    // A full 8 MiB range from 3145728 would end at 11534335, past the file, so it is cut to the
    // last byte and one request finishes the download.
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{"bytes=3145728-9449528"}));
    EXPECT_EQ(progress_.front(), std::make_pair(uint64_t{3} << 20, kSize));
    EXPECT_EQ(log.lines().front(), "[download] resuming at 3145728 of " + std::to_string(kSize));
}

TEST_F(ModelDownloadTest, WholeFileAnswerRestartsFromZero) {
    fs::create_directories(models_);
    write_bytes(part_, std::string(1 << 20, 'x'));  // not the model's bytes: the answer replaces them
    server_->serve(*content_, json::array({{{"full", true}}}));
    const auto result = download();
    ASSERT_TRUE(result.ok()) << result.error();
    expect_model_in_place();
    // 1048576 + 8388608 - 1 = 9437183, which is short of the last byte, 9449528. No second request
    // follows because the full answer already brought the whole file.
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{"bytes=1048576-9437183"}));
    EXPECT_EQ(progress_.front().first, 1u << 20);
    EXPECT_LE(progress_[1].first, 65536u);  // done dropped back and grew again
}

TEST_F(ModelDownloadTest, ShortRangeContinuesWhereDataStopped) {
    server_->serve(*content_, json::array({{{"short", 1000}}}));
    const auto result = download();
    ASSERT_TRUE(result.ok()) << result.error();
    expect_model_in_place();
    // The next range starts at the length received, not at a fixed boundary: from 1000 it again
    // spans 8388608 bytes, to 8389607.
    EXPECT_EQ(server_->requests(),
              (std::vector<std::string>{kFirstRange, "bytes=1000-8389607", "bytes=8389608-9449528"}));
}

TEST_F(ModelDownloadTest, EmptyRangeAnswerKeepsPartFile) {
    // An answer without bytes ends the call. The used-up plan would have answered another request
    // normally, so the error also shows that none was made.
    server_->serve(*content_, json::array({{{"short", 0}}}));
    EXPECT_EQ(text_of(download()), interrupted(0) + "the server sent nothing); Retry continues from there");
    EXPECT_EQ(part_length(), 0u);

    write_bytes(part_, content_->substr(0, 5000));
    server_->serve(*content_, json::array({{{"short", 0}}}));
    EXPECT_EQ(text_of(download()), interrupted(5000) + "the server sent nothing); Retry continues from there");
    EXPECT_EQ(part_length(), 5000u);
}

TEST_F(ModelDownloadTest, ErrorStatusEndsTheCall) {
    fs::create_directories(models_);
    for (const int status : {416, 404, 500}) {
        write_bytes(part_, content_->substr(0, 7000));
        server_->serve(*content_, json::array({{{"status", status}}}));
        EXPECT_EQ(text_of(download()), "the model download failed: the server answered HTTP " + std::to_string(status));
        // The earlier bytes survive all three statuses, 416 included, and no error body is
        // appended to them.
        EXPECT_EQ(part_length(), 7000u) << status;
        EXPECT_FALSE(fs::exists(target_));
    }
}

TEST_F(ModelDownloadTest, RedirectsStayOnHttps) {
    const std::string elsewhere = server_->url() + "?mirror";
    server_->serve(*content_, json::array({{{"redirect", elsewhere}}}));
    ASSERT_TRUE(download().ok());
    expect_model_in_place();
    // The list holds Range headers, not addresses, so the redirected request shows up as the first
    // range a second time.
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{kFirstRange, kFirstRange, kSecondRange}));

    // A verified model left in place would end the next call before it sent a request.
    fs::remove(target_);
    std::string plain = elsewhere;
    plain.replace(0, 5, "http");
    server_->serve(*content_, json::array({{{"redirect", plain}}}));
    const std::string refused = text_of(download());
    EXPECT_EQ(refused.rfind("the model download failed: ", 0), 0u) << refused;
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ModelDownloadTest, RefusedConnection) {
    // A port that was free a moment ago: the server's own, once another server takes the suite's place.
    std::string closed_url;
    {
        test::HttpsServer gone;
        closed_url = gone.url();
    }
    source_.url = closed_url;
    const std::string offline = text_of(download());
    EXPECT_EQ(offline.rfind("could not reach the model download (are you offline?): ", 0), 0u) << offline;
    EXPECT_TRUE(progress_.size() == 1 && progress_[0].first == 0);

    // With 4000 bytes on disk the same refused connection is reported as an interruption, not as
    // being offline.
    write_bytes(part_, content_->substr(0, 4000));
    EXPECT_EQ(text_of(download()).rfind(interrupted(4000), 0), 0u);
    EXPECT_EQ(part_length(), 4000u);
}

TEST_F(ModelDownloadTest, StalledServerTimesOut) {
    source_.request_timeout = std::chrono::milliseconds(800);
    server_->serve(*content_, json::array({{{"stall_before", true}}}));
    const std::string before = text_of(download());
    EXPECT_EQ(before.rfind("could not reach the model download (are you offline?): ", 0), 0u) << before;

    // Here bytes arrive before the stall, so the timeout counts as an interruption that can be
    // resumed; the stall above, with nothing received, reads as offline.
    server_->serve(*content_, json::array({{{"stall_after", 4096}}}));
    const std::string during = text_of(download());
    EXPECT_EQ(during.rfind(interrupted(4096), 0), 0u) << during;
    EXPECT_EQ(part_length(), 4096u);
}

TEST_F(ModelDownloadTest, ContentChangedBetweenAttempts) {
    const std::string changed = model_bytes(2);
    server_->serve(*content_, json::array({{{"drop_after", 5 << 20}}}));
    EXPECT_EQ(text_of(download()).rfind(interrupted(5 << 20), 0), 0u);

    // The second call resumes at 5 << 20 = 5242880, which joins the old head to the new tail. The
    // length is right, so the checksum alone reveals the mix.
    std::string mixed = content_->substr(0, 5 << 20) + changed.substr(5 << 20);
    write_bytes(dir_.path() / "mixed", mixed);
    server_->serve(changed);
    EXPECT_EQ(text_of(download()), "the downloaded model failed its checksum (got " +
                                       test::reference_sha256(dir_.path() / "mixed") + "); Retry downloads it again");
    // The part file has to go: at full length it would be checked again without a request, and
    // fail the same way on each retry.
    EXPECT_FALSE(fs::exists(part_));
    EXPECT_FALSE(fs::exists(target_));

    // Whole again from the changed file, once its digest is the expected one.
    write_bytes(dir_.path() / "changed", changed);
    source_.sha256 = test::reference_sha256(dir_.path() / "changed");
    server_->serve(changed);
    ASSERT_TRUE(download().ok());
    EXPECT_TRUE(read_bytes(target_) == changed);
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{kFirstRange, kSecondRange}));
}

TEST_F(ModelDownloadTest, DigestMismatchDeletesPartFile) {
    source_.sha256 = std::string(64, '0');
    EXPECT_EQ(text_of(download()),
              "the downloaded model failed its checksum (got " + *digest_ + "); Retry downloads it again");
    EXPECT_FALSE(fs::exists(part_));
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ModelDownloadTest, FailedRenameKeepsVerifiedPartFile) {
    // Renaming a file over a directory fails, so the download runs through verification and breaks
    // at its last step.
    fs::create_directories(target_ / "in the way");
    EXPECT_EQ(text_of(download()).rfind("could not move the model into place: ", 0), 0u);
    EXPECT_EQ(part_length(), kSize);

    fs::remove_all(target_);
    server_->serve(*content_);
    const auto result = download();
    ASSERT_TRUE(result.ok()) << result.error();
    expect_model_in_place();
    // The part file already has its full length, so the call just verifies and moves it, with the
    // single report below.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(progress_, (std::vector<std::pair<uint64_t, uint64_t>>{{kSize, kSize}}));
}

TEST_F(ModelDownloadTest, EndlessAnswerIsCutOffAtTheFileSize) {
    server_->serve(*content_, json::array({{{"endless", true}}}));
    const std::string text = text_of(download());
    const std::string prefix = "the model download stopped at ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // stoull() stops at the first character that is not a digit, so it reads the count and ignores
    // the rest of the message.
    const uint64_t stopped = std::stoull(text.substr(prefix.size()));
    EXPECT_GT(stopped, kSize);
    EXPECT_LE(stopped, kSize + 65536);  // the first chunk past the end stops the transfer
    EXPECT_NE(text.find(" of " + std::to_string(kSize) + " bytes; Retry continues from there"), std::string::npos);
    EXPECT_FALSE(fs::exists(part_));
    EXPECT_EQ(progress_.back(), std::make_pair(kSize, kSize));
}

TEST_F(ModelDownloadTest, ExistingTargetIsCheckedBeforeUse) {
    fs::create_directories(models_);
    write_bytes(target_, *content_);
    {
        test::StderrCapture log;
        ASSERT_TRUE(download().ok());
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(server_->requests().empty());

    // The rows fail different checks: 1000 bytes are refused for their size, while kSize bytes of
    // 'z' pass that and fail on the digest. The second text stops at "got " because the digest
    // follows.
    const struct {
        std::string bytes, line;
    } damaged[] = {
        {content_->substr(0, 1000),
         target_.string() + " is 1000 bytes, want " + std::to_string(kSize) + "; downloading again"},
        {std::string(kSize, 'z'), target_.string() + " failed its checksum (got "},
    };
    for (const auto & d : damaged) {
        write_bytes(target_, d.bytes);
        server_->serve(*content_);
        test::StderrCapture log;
        ASSERT_TRUE(download().ok());
        expect_model_in_place();
        EXPECT_EQ(server_->requests().size(), 2u);
        EXPECT_EQ(log.lines().at(0).rfind("[download] " + d.line, 0), 0u) << log.lines().at(0);
    }
}

TEST_F(ModelDownloadTest, PartFileOfFullOrSurplusLength) {
    fs::create_directories(models_);
    write_bytes(part_, *content_);
    ASSERT_TRUE(download().ok());
    expect_model_in_place();
    EXPECT_TRUE(server_->requests().empty());

    fs::remove(target_);
    // Seven bytes too many can't be the start of the model, so the part file is dropped and the
    // download begins at zero instead of resuming.
    write_bytes(part_, *content_ + "surplus");
    test::StderrCapture log;
    ASSERT_TRUE(download().ok());
    expect_model_in_place();
    EXPECT_EQ(server_->requests(), (std::vector<std::string>{kFirstRange, kSecondRange}));
    EXPECT_EQ(progress_.front().first, 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[download] verified " + target_.string()});
}

TEST_F(ModelDownloadTest, LocalFailures) {
    write_bytes(dir_.path() / "data", "a file where the data folder should be");
    EXPECT_EQ(text_of(download()), "could not create " + models_.string() + ": Not a directory");
    fs::remove(dir_.path() / "data");

    // A directory in the part file's place is noticed when the file is opened, before the first
    // report or request.
    fs::create_directories(part_);
    EXPECT_EQ(text_of(download()), "could not write " + part_.string() + ": Is a directory");
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(server_->requests().empty());

    // A part file that cannot take the answer.
    fs::remove(part_);
    // On Linux /dev/full opens for writing but fails each write for lack of space, which imitates
    // a full disk. The link must survive the error, and no second range may be asked for.
    fs::create_symlink("/dev/full", part_);
    const std::string full = text_of(download());
    EXPECT_EQ(full.rfind("could not write " + part_.string() + ": ", 0), 0u) << full;
    EXPECT_EQ(full.substr(full.size() - 20), " (is the disk full?)");
    EXPECT_TRUE(fs::is_symlink(part_));
    EXPECT_EQ(server_->requests(), std::vector<std::string>{kFirstRange});
}

TEST_F(ModelDownloadTest, WithoutSourceSaysWhereTheFileGoes) {
    // Either the address or the digest missing is enough to refuse, and that happens before the
    // folder is made or a request is sent.
    for (const auto & [url, sha] :
         std::vector<std::pair<std::string, std::string>>{{"", *digest_}, {server_->url(), ""}}) {
        source_.url = url;
        source_.sha256 = sha;
        EXPECT_EQ(text_of(download()), "no download address is set for the speech model; put " +
                                           downloaded_model_file() + " into " + models_.string());
        EXPECT_FALSE(fs::exists(models_));
        EXPECT_TRUE(server_->requests().empty());
    }
}

}  // namespace
}  // namespace quorvel
