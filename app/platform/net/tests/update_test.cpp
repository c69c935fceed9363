// The update check and install over the real HTTPS client against a local server, with packages
// and signatures made at test time; the restart is a test hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "curl_download_net.h"
#include "https_server.h"
#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/update_packages.h"
#include "update/updater.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

constexpr char kCurrent[] = "0.3.1";
// These texts spell out 0.3.1 themselves, so they have to change together with kCurrent.
constexpr char kUnreachable[] =
    "Quorvel couldn't reach the update server. Check your internet connection and try again. Quorvel 0.3.1 is "
    "still installed.";
constexpr char kSecurity[] =
    "The update didn't pass its security check, so it wasn't installed. Quorvel 0.3.1 is still installed.";
constexpr char kNothingWaiting[] = "No update is waiting. Check for updates first.";

// ordered_json keeps its keys in insertion order, so tests can compare the dumped text exactly. A
// successful check gives text starting with "{" and an error gives a plain sentence, which is why
// rfind("{", 0) == 0 serves as the test for success.
std::string text_of(const Result<nlohmann::ordered_json> & r) { return r ? r->dump() : r.error(); }
std::string text_of(const Status & s) { return s ? "ok" : s.error(); }

// SetUp installs an "old program", packs and signs a new one, and publishes a manifest that names
// the package and carries its signature. A test builds an Updater from options(); check() reads
// the manifest and remembers a newer version, and install() downloads that package, verifies and
// unpacks it, swaps the folder and calls the restart hook. The results are read from the program
// folder, the folder around it, the server's request list, the log and the recorded restarts.
class UpdateTest : public ::testing::Test {
  protected:
    // Runs before the first fixture object, whose ca_ member needs server_. The second key pair
    // exists to make signatures that are well formed but come from the wrong signer.
    static void SetUpTestSuite() {
        server_ = new test::HttpsServer();
        keys_ = new test::MinisignKeys();
        other_keys_ = new test::MinisignKeys();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete keys_;
        delete other_keys_;
    }

    void SetUp() override {
        // The order matters from here on: make() leaves made.tar.gz for sign(), manifest() copies
        // signature_ when called, and publish() copies out package_. After changing either member
        // a test has to publish a new manifest for the server to offer it.
        fs::create_directories(program_ / "bin");
        write_bytes(program_ / "bin/quorvel", "old program");
        package_ = make(json::array({{{"name", "bin/quorvel"}, {"data", "new program"}, {"mode", 0755}},
                                     {{"name", "share/quorvel/notes.txt"}, {"data", std::string(200'000, 'n')}}}));
        signature_ = keys_->sign(dir_.path() / "made.tar.gz");
        publish(manifest("0.4.0", "Faster."));
    }

    // A package file's bytes.
    std::string make(const json & entries) {
        test::make_package(dir_.path() / "made.tar.gz", entries);
        return read_bytes(dir_.path() / "made.tar.gz");
    }
    // Signs through a file of its own, so made.tar.gz stays as make() left it.
    std::string sign(const std::string & bytes, const test::MinisignKeys & keys) {
        write_bytes(dir_.path() / "to-sign", bytes);
        return keys.sign(dir_.path() / "to-sign");
    }

    // Without notes the key is left out altogether, not set to null. Passing another platform
    // gives a manifest with nothing for this computer.
    json manifest(const std::string & version, std::optional<std::string> notes,
                  const std::string & platform = update_platform_keys().back()) {
        json m = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
        if (notes) m["notes"] = *notes;
        m["platforms"] = {{platform, {{"url", server_->url_of("/quorvel.tar.gz")}, {"signature", signature_}}}};
        return m;
    }
    // The plan is used up request by request from here on: published before check(), its first
    // entry meets the manifest and its second the package; published between check() and
    // install(), its first entry meets the package.
    void publish(const json & m, const json & plan = json::array()) { publish_text(m.dump(), plan); }
    // Takes raw text so that a manifest that is not valid JSON can be served too.
    void publish_text(const std::string & manifest_text, const json & plan = json::array()) {
        server_->serve_files({{"/latest.json", manifest_text}, {"/quorvel.tar.gz", package_}}, plan);
    }

    // The restart hook captures this fixture, so an Updater built from these options must not
    // outlive the test. It records the path and reports success while the test process goes on
    // running.
    Updater::Options options() {
        return {.source = {.endpoints = {server_->url_of("/latest.json")}, .pubkey = keys_->pubkey()},
                .program = InstalledProgram{program_, "bin/quorvel"},
                .restart = [this](const fs::path & exe) {
                    restarted_.push_back(exe);
                    // A real restart replaces the process: what is left now stays for good.
                    beside_at_restart_ = beside_program();
                    return Status{};
                }};
    }

    // Always passes kCurrent as the running version; tests that need another version or no
    // progress callback call updater.install() directly.
    Status install(Updater & updater) {
        progress_.clear();
        return updater.install(
            kCurrent, [this](uint64_t got, std::optional<uint64_t> total) { progress_.emplace_back(got, total); });
    }

    // The names in the installed folder's parent folder, sorted.
    std::vector<std::string> beside_program() const {
        std::vector<std::string> names;
        for (const auto & entry : fs::directory_iterator(program_.parent_path()))
            names.push_back(entry.path().filename().string());
        // directory_iterator promises no order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Three things show that nothing happened: the program's bytes, no restart, and no other entry
    // in the parent folder. The last one catches download or unpacking folders that a failed
    // installation left behind.
    void expect_old_program_in_place() {
        EXPECT_EQ(read_bytes(program_ / "bin/quorvel"), "old program");
        EXPECT_TRUE(restarted_.empty());
        EXPECT_EQ(beside_program(), std::vector<std::string>{"Quorvel"}) << "scratch files left beside the program";
    }

    static inline test::HttpsServer * server_ = nullptr;
    static inline test::MinisignKeys * keys_ = nullptr;
    static inline test::MinisignKeys * other_keys_ = nullptr;

    test::ScopedEnv ca_{"QUORVEL_TEST_CA_FILE", server_->ca_file().string()};
    // An override set in the developer's shell would replace the endpoint that options()
    // configures.
    test::ScopedEnv no_override_{"QUORVEL_UPDATE_URL", std::nullopt};
    test::ScopedEnv no_proxy_{"https_proxy", std::nullopt};
    test::ScopedEnv no_proxy_upper_{"HTTPS_PROXY", std::nullopt};
    test::ScopedEnv no_all_proxy_{"ALL_PROXY", std::nullopt};
    test::ScopedEnv no_all_proxy_lower_{"all_proxy", std::nullopt};
    TempDir dir_;
    // The extra "opt" level gives the program a parent folder with nothing else in it. In dir_
    // itself, made.tar.gz and to-sign would show up in beside_program().
    fs::path program_ = dir_.path() / "opt" / "Quorvel";
    std::string package_, signature_;
    CurlDownloadNet net_;
    std::vector<fs::path> restarted_;
    std::vector<std::string> beside_at_restart_;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress_;
};

TEST_F(UpdateTest, CheckFindsNewerVersionAndInstallSwapsItIn) {
    Updater updater(net_, options());
    EXPECT_EQ(text_of(updater.check(kCurrent)),
              R"({"current":"0.3.1","available":{"version":"0.4.0","notes":"Faster."}})");
    // A check reads the manifest alone; the package is not fetched until install().
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"GET /latest.json"});

    test::StderrCapture log;
    ASSERT_EQ(text_of(install(updater)), "ok");
    EXPECT_EQ(read_bytes(program_ / "bin/quorvel"), "new program");
    EXPECT_EQ(read_bytes(program_ / "share/quorvel/notes.txt").size(), 200'000u);
    EXPECT_EQ(restarted_, std::vector<fs::path>{program_ / "bin/quorvel"});
    // Looks at the folder as it was inside the hook. Cleaning up after the restart call would be
    // too late in real use, where the process is already replaced.
    EXPECT_EQ(beside_at_restart_, std::vector<std::string>{"Quorvel"}) << "left beside the program by the restart";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[update] installed 0.4.0; restarting"});

    ASSERT_FALSE(progress_.empty());
    // Progress counts the bytes of the compressed package, not of the unpacked files, so the total
    // is package_.size() although notes.txt alone holds 200,000 bytes.
    for (size_t i = 0; i < progress_.size(); ++i) {
        EXPECT_EQ(progress_[i].second, package_.size());
        if (i > 0) {
            EXPECT_GT(progress_[i].first, progress_[i - 1].first);
        }
    }
    EXPECT_EQ(progress_.back().first, package_.size());
}

TEST_F(UpdateTest, DownloadWithoutLengthReportsNullTotal) {
    Updater updater(net_, options());
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    // Published after the check, so the entry falls on the package request and the manifest is not
    // affected.
    publish(manifest("0.4.0", "Faster."), json::array({{{"no_length", true}}}));
    ASSERT_EQ(text_of(install(updater)), "ok");
    EXPECT_EQ(beside_at_restart_, std::vector<std::string>{"Quorvel"});
    ASSERT_FALSE(progress_.empty());
    for (const auto & [got, total] : progress_) EXPECT_EQ(total, std::nullopt);
    EXPECT_EQ(progress_.back().first, package_.size());
    // An unknown total is written as null, not left out, so the payload has the same two keys in
    // both cases.
    EXPECT_EQ(update_progress_payload(progress_.back().first, std::nullopt).dump(),
              R"({"got":)" + std::to_string(package_.size()) + R"(,"total":null})");
    EXPECT_EQ(update_progress_payload(5, 9).dump(), R"({"got":5,"total":9})");
}

TEST_F(UpdateTest, ManifestWithoutNotes) {
    publish(manifest("0.4.0", std::nullopt));
    Updater updater(net_, options());
    // Notes missing from the manifest come out as an explicit null.
    EXPECT_EQ(text_of(updater.check(kCurrent)), R"({"current":"0.3.1","available":{"version":"0.4.0","notes":null}})");
}

// An equal or older release is never offered, and a check that finds none forgets an earlier find.
TEST_F(UpdateTest, NoDowngrade) {
    Updater updater(net_, options());
    EXPECT_EQ(text_of(install(updater)), kNothingWaiting);
    // Covers an equal version, an older one and a pre-release; 0.3.1-rc.2 ranks below 0.3.1
    // although its text is longer.
    for (const char * version : {"0.3.1", "0.3.0", "0.3.1-rc.2"}) {
        // Each round first finds 0.4.0, so that the second check has something to forget. Without
        // this find, "nothing waiting" would prove nothing about forgetting.
        publish(manifest("0.4.0", "Faster."));
        ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
        publish(manifest(version, "Older."));
        EXPECT_EQ(text_of(updater.check(kCurrent)), R"({"current":"0.3.1","available":null})") << version;
        EXPECT_EQ(text_of(install(updater)), kNothingWaiting) << version;
    }
    expect_old_program_in_place();

    // Found while 0.3.1 ran, but the running version has caught up since.
    publish(manifest("0.4.0", "Faster."));
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    test::StderrCapture log;
    // install() compares the remembered version with the one passed in now, not with the one given
    // to check(), so the earlier find does not get through. The callback may be null.
    EXPECT_EQ(text_of(updater.install("0.4.0", nullptr)),
              "The update couldn't be installed (version 0.4.0 is not newer than the installed 0.4.0). Quorvel 0.4.0 "
              "is still installed.");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[update] install 0.4.0: version 0.4.0 is not newer than the installed 0.4.0"});
    expect_old_program_in_place();
}

// A failed check keeps what an earlier check found.
TEST_F(UpdateTest, CheckFailures) {
    Updater updater(net_, options());
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    const std::string platform = update_platform_keys().back();
    // A manifest that can't be read gives the user the same sentence as an unreachable server; the
    // log line carries the cause. The log texts are prefixes, since the JSON parser adds its own
    // details.
    const struct {
        const char * what;
        std::string manifest;
        json plan;
        std::string message, log;
    } cases[] = {
        {"no package for this platform", manifest("0.4.0", "x", "windows-x86_64").dump(), json::array(),
         "There is no update for this computer yet. Quorvel 0.3.1 is still installed.",
         "[update] check: the release manifest has no package for " + platform},
        {"malformed", "{\"version\": ", json::array(), kUnreachable,
         "[update] check: the release manifest is not JSON: "},
        {"no version", R"({"platforms": {}})", json::array(), kUnreachable,
         "[update] check: the release manifest has no \"version\" text"},
        {"404", manifest("0.4.0", "x").dump(), json::array({{{"status", 404}}}), kUnreachable,
         "[update] check: the update server answered HTTP 404"},
    };
    for (const auto & c : cases) {
        publish_text(c.manifest, c.plan);
        test::StderrCapture log;
        EXPECT_EQ(text_of(updater.check(kCurrent)), c.message) << c.what;
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].rfind(c.log, 0), 0u) << log.lines()[0];
    }
    // Nothing is checked again here: install() uses the find made before the loop, which shows
    // that none of the four failures erased it. Publishing just clears the plan and the broken
    // manifest.
    publish(manifest("0.4.0", "Faster."));
    EXPECT_EQ(text_of(install(updater)), "ok");
}

TEST_F(UpdateTest, UnreachableServer) {
    auto opts = options();
    {
        test::HttpsServer gone;
        // Only the address is kept; the block's end destroys the server, so nothing answers there
        // when check() runs.
        opts.source.endpoints = {gone.url_of("/latest.json")};
    }
    Updater updater(net_, opts);
    test::StderrCapture log;
    EXPECT_EQ(text_of(updater.check(kCurrent)), kUnreachable);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(UpdateTest, AddressOverrideAndSettings) {
    // Built before the variable is set, so the cases below work only because check() reads the
    // override at each call and not in the constructor.
    Updater updater(net_, options());
    // A set but empty variable counts as a bad address, not as an absent one. Plain HTTP is
    // refused for the override as well.
    const struct {
        std::optional<std::string> override_url;
        std::string want;
    } cases[] = {
        {"updates.example.invalid/latest.json",
         "QUORVEL_UPDATE_URL is not a URL: there is no scheme (such as \"https:\")"},
        {"", "QUORVEL_UPDATE_URL is not a URL: the text is empty"},
        {"http://127.0.0.1:9/latest.json",
         "The update couldn't be installed (the update address http://127.0.0.1:9/latest.json does not use HTTPS). "
         "Quorvel 0.3.1 is still installed."},
    };
    for (const auto & c : cases) {
        test::ScopedEnv url{"QUORVEL_UPDATE_URL", c.override_url};
        test::StderrCapture log;
        EXPECT_EQ(text_of(updater.check(kCurrent)), c.want);
        // A wrong setting is named in the message itself, so nothing goes to the log and no
        // request is sent.
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(server_->requests().empty());
    }

    server_->serve_files({{"/elsewhere.json", manifest("0.5.0", "Other.").dump()}});
    test::ScopedEnv url{"QUORVEL_UPDATE_URL", server_->url_of("/elsewhere.json")};
    EXPECT_EQ(text_of(updater.check(kCurrent)),
              R"({"current":"0.3.1","available":{"version":"0.5.0","notes":"Other."}})");
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"GET /elsewhere.json"});
}

TEST_F(UpdateTest, WithoutUpdateSource) {
    // Either the address or the key missing is enough to count as unconfigured; without a key no
    // package could be verified.
    for (const bool keep_address : {false, true}) {
        auto opts = options();
        if (keep_address)
            opts.source.pubkey.clear();
        else
            opts.source.endpoints.clear();
        Updater updater(net_, opts);
        EXPECT_EQ(text_of(updater.check(kCurrent)),
                  "No update source is configured for this build. Quorvel 0.3.1 is still installed.");
        EXPECT_TRUE(server_->requests().empty());
    }
    auto opts = options();
    // A malformed key is reported by the check already, before the user is offered an update that
    // could not be verified.
    opts.source.pubkey = "not a key";
    Updater updater(net_, opts);
    EXPECT_EQ(text_of(updater.check(kCurrent)),
              "The update couldn't be installed (the update public key is not a minisign public key). Quorvel 0.3.1 "
              "is still installed.");
}

// Nothing is swapped in when the package fails; the update stays waiting for another try.
TEST_F(UpdateTest, InstallFailures) {
    const std::string good_package = package_, good_signature = signature_;
    // Keeps the first 12 bytes, which cover gzip's fixed header of 10, so the file still looks
    // like gzip and breaks while unpacking.
    const std::string corrupt = good_package.substr(0, 12) + std::string(good_package.size() - 12, '\x33');
    // make() overwrites made.tar.gz, which does no harm: the sound package and its signature were
    // copied above.
    const std::string escaping =
        make(json::array({{{"name", "bin/quorvel"}, {"data", "new"}}, {{"name", "../escaped"}, {"data", "out"}}}));
    const std::string empty_package = make(json::array({{{"name", "share/readme"}, {"data", "no program"}}}));
    // The three broken packages are signed with the right key, because the signature is checked
    // before unpacking and a bad one would hide the fault each row is about. The 404 row's plan
    // begins with an empty entry, so the manifest request goes through and the package request
    // fails.
    const struct {
        const char * what;
        std::string package, signature;
        json plan;
        std::string message, log;
    } cases[] = {
        {"wrong key", good_package, sign(good_package, *other_keys_), json::array(), kSecurity,
         "the signature was made with another key than the update public key"},
        {"signature over another file", good_package, sign(escaping, *keys_), json::array(), kSecurity,
         "the signature does not match the package"},
        {"corrupt gzip", corrupt, sign(corrupt, *keys_), json::array(),
         "The update couldn't be installed (the update package could not be unpacked: ",
         "the update package could not be unpacked: "},
        {"entry escaping the folder", escaping, sign(escaping, *keys_), json::array(),
         "The update couldn't be installed (the update package's entry \"../escaped\" leaves the package's folder).",
         "the update package's entry \"../escaped\" leaves the package's folder"},
        {"no program inside", empty_package, sign(empty_package, *keys_), json::array(),
         "The update couldn't be installed (the update package holds no bin/quorvel).",
         "the update package holds no bin/quorvel"},
        {"package 404", good_package, good_signature, json::array({json::object(), {{"status", 404}}}),
         "The update download failed (Download request failed with status: 404).",
         "Download request failed with status: 404"},
    };
    for (const auto & c : cases) {
        package_ = c.package;
        signature_ = c.signature;
        publish(manifest("0.4.0", "Faster."), c.plan);
        Updater updater(net_, options());
        ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u) << c.what;
        test::StderrCapture log;
        const std::string error = text_of(install(updater));
        // Matched from both ends: the unpacking error has a varying middle part, and each message
        // must still end by saying which version is installed.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ": " << error;
        EXPECT_TRUE(error.ends_with(" Quorvel 0.3.1 is still installed.")) << c.what << ": " << error;
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].rfind("[update] install 0.4.0: " + c.log, 0), 0u) << log.lines()[0];
        expect_old_program_in_place();
        // From an unpacking folder inside opt, "../escaped" would land here.
        EXPECT_FALSE(fs::exists(dir_.path() / "opt" / "escaped"));

        // The same update installs once the server offers a sound package.
        if (&c == &cases[std::size(cases) - 1]) {
            // This works in the last row alone. The updater still holds the signature from its
            // check, and that row is the one whose manifest carried the good signature. It also
            // has to come last because a success restarts and replaces the program, which the
            // check of the old program would reject in a later row.
            package_ = good_package;
            signature_ = good_signature;
            publish(manifest("0.4.0", "Faster."));
            ASSERT_EQ(text_of(install(updater)), "ok");
            EXPECT_EQ(read_bytes(program_ / "bin/quorvel"), "new program");
        }
    }
}

// A second installation while one is under way gets an error and replaces nothing.
TEST_F(UpdateTest, OneInstallAtATime) {
    Updater updater(net_, options());
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    std::optional<std::string> second;
    // The second call is made from inside the first one's progress callback, so it is certain to
    // overlap without a thread. The callback runs more than once, and testing second keeps it to a
    // single attempt.
    ASSERT_EQ(text_of(updater.install(kCurrent,
                                      [&](uint64_t, std::optional<uint64_t>) {
                                          if (!second) second = text_of(updater.install(kCurrent, nullptr));
                                      })),
              "ok");
    EXPECT_EQ(second, "An update is already being installed. Quorvel 0.3.1 is still installed.");
    EXPECT_EQ(restarted_.size(), 1u);
    EXPECT_EQ(read_bytes(program_ / "bin/quorvel"), "new program");
}

TEST_F(UpdateTest, PackageOnlyOverHttps) {
    json m = manifest("0.4.0", "Faster.");
    std::string plain = server_->url_of("/quorvel.tar.gz");
    // Replaces the five letters of "https", leaving host, port and path as they were.
    plain.replace(0, 5, "http");
    m["platforms"][update_platform_keys().back()]["url"] = plain;
    publish(m);
    Updater updater(net_, options());
    // The check still offers the update; the package address is judged in install(), before a
    // request is sent to it.
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    test::StderrCapture log;
    EXPECT_EQ(text_of(install(updater)), "The update couldn't be installed (the update package address " + plain +
                                             " does not use HTTPS). Quorvel 0.3.1 is still installed.");
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"GET /latest.json"});
    expect_old_program_in_place();
}

// A program installed into a shared prefix (/usr/bin) is never replaced by an update.
TEST_F(UpdateTest, NoFolderOfItsOwn) {
    auto opts = options();
    // The path lies in a folder shared with other programs, and swapping that folder would remove
    // them. The check works as usual, and install() refuses before it downloads the package.
    opts.program = program_of("/usr/bin/quorvel");
    Updater updater(net_, opts);
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    test::StderrCapture log;
    EXPECT_EQ(text_of(install(updater)),
              "The update couldn't be installed (Quorvel is not installed in a folder of its own that it could "
              "replace). Quorvel 0.3.1 is still installed.");
    EXPECT_EQ(server_->requests(), std::vector<std::string>{"GET /latest.json"});
    expect_old_program_in_place();
}

TEST_F(UpdateTest, RestartFailureSaysTheNewVersionIsInstalled) {
    auto opts = options();
    opts.restart = [](const fs::path &) { return Status{Error{"exec failed"}}; };
    Updater updater(net_, opts);
    ASSERT_EQ(text_of(updater.check(kCurrent)).rfind("{", 0), 0u);
    // By the time the restart fails the swap is done and stays done, so this message must not
    // claim that 0.3.1 is still installed.
    EXPECT_EQ(text_of(install(updater)),
              "Quorvel 0.4.0 is installed but could not start by itself (exec failed). Open Quorvel again to use it.");
    EXPECT_EQ(read_bytes(program_ / "bin/quorvel"), "new program");
}

}  // namespace
}  // namespace quorvel
