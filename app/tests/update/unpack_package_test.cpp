// Packages written by Python's tarfile, including ones that try to leave their folder.
#include "update/unpack_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"
#include "support/numpy_ref.h"
#include "support/update_packages.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Packs JSON entries into an archive and unpacks it into dest_. Since dest_ and outside_ are
// siblings under work, "../outside" seen from dest_ leads to outside_, which lets the tests notice
// a write that escapes.
class UnpackPackageTest : public ::testing::Test {
  protected:
    // dest_ is not created here, so unpack_package has to make it along with its missing parents.
    Status unpack(const json & entries) {
        test::make_package(archive_, entries);
        return unpack_package(archive_, dest_);
    }
    static std::string error_of(const Status & s) { return s ? "ok" : s.error(); }

    sornak::test::TempDir dir_;
    fs::path archive_ = dir_.path() / "package.tar.gz";
    fs::path dest_ = dir_.path() / "work" / "staged";
    fs::path outside_ = dir_.path() / "work" / "outside";
};

TEST_F(UnpackPackageTest, UnpacksFilesFoldersAndInnerLinks) {
    // Names come with and without a leading "./", and lib has no entry of its own, so its folder
    // must be made for the first file in it.
    const Status s = unpack(json::array({
        {{"name", "./"}, {"type", "dir"}},
        {{"name", "./bin/"}, {"type", "dir"}},
        {{"name", "./bin/quorvel"}, {"data", "#!/bin/sh\necho new\n"}, {"mode", 0755}},
        {{"name", "lib/libq.so.1"}, {"data", "library"}},
        {{"name", "lib/libq.so"}, {"type", "symlink"}, {"target", "libq.so.1"}},
        {{"name", "bin/libq"}, {"type", "symlink"}, {"target", "../lib/libq.so.1"}},
        {{"name", "bin/quorvel-again"}, {"type", "hardlink"}, {"target", "bin/quorvel"}},
    }));
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_bytes(dest_ / "bin/quorvel"), "#!/bin/sh\necho new\n");
    EXPECT_NE(fs::status(dest_ / "bin/quorvel").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::read_symlink(dest_ / "lib/libq.so"), "libq.so.1");
    // The target climbs out of bin but stays inside the package, so this link is allowed and can
    // be read through.
    EXPECT_EQ(test::read_bytes(dest_ / "bin/libq"), "library");
    // A hard link shares the file and raises its count to 2; a copy would leave it at 1.
    EXPECT_EQ(fs::hard_link_count(dest_ / "bin/quorvel"), 2u);
}

TEST_F(UnpackPackageTest, RefusesEntriesLeavingTheFolder) {
    // The folder must exist, or a stray write could fail just for lack of it and is_empty below
    // would throw.
    fs::create_directories(outside_);
    // In "link through a link", bin/self points to bin. Read as plain text, bin/self/../.. ends at
    // the package's folder, but followed on disk it goes from bin to the package's folder and then
    // to its parent, so it must be refused. The hard link's target counts from the package's root,
    // not from bin, so a single ".." is enough to leave.
    const struct {
        const char * what;
        json entry;
        const char * reason;
    } cases[] = {
        {"absolute path", {{"name", (outside_ / "abs").string()}, {"data", "x"}}, "leaves the package's folder"},
        {"dot-dot path", {{"name", "bin/../../outside/up"}, {"data", "x"}}, "leaves the package's folder"},
        {"absolute link",
         {{"name", "bin/abs"}, {"type", "symlink"}, {"target", outside_.string()}},
         "links out of the package's folder"},
        {"climbing link",
         {{"name", "bin/up"}, {"type", "symlink"}, {"target", "../../outside"}},
         "links out of the package's folder"},
        {"link through a link",
         {{"name", "bin/via"}, {"type", "symlink"}, {"target", "self/../.."}},
         "links out of the package's folder"},
        {"hard link out",
         {{"name", "bin/hard"}, {"type", "hardlink"}, {"target", "../outside/file"}},
         "links out of the package's folder"},
        {"fifo", {{"name", "bin/pipe"}, {"type", "fifo"}}, "is neither a file, a folder nor a link"},
    };
    for (const auto & c : cases) {
        // Clears what the previous case unpacked, so that its entries can't influence this one.
        fs::remove_all(dest_);
        // The first two entries are acceptable, and bin/self is what the "link through a link"
        // case passes through.
        const json entries = json::array({{{"name", "bin/self"}, {"type", "symlink"}, {"target", "."}},
                                          {{"name", "bin/ok"}, {"data", "fine"}},
                                          c.entry});
        const std::string error = error_of(unpack(entries));
        // The reason is searched for anywhere, because the entry's name stands between the fixed
        // start and the reason.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.rfind("the update package's entry \"", 0), 0u) << c.what << ": " << error;
        EXPECT_TRUE(fs::is_empty(outside_)) << c.what;
    }
}

// The link bin/dir stays inside the folder, so it is no reason for refusal by itself. The failure
// has to come from the file whose path runs through it, hence the general unpacking error instead
// of one naming an entry.
TEST_F(UnpackPackageTest, NothingIsWrittenThroughALink) {
    fs::create_directories(outside_);
    const std::string error = error_of(unpack(json::array({
        {{"name", "bin"}, {"type", "dir"}},
        {{"name", "bin/dir"}, {"type", "symlink"}, {"target", "."}},
        {{"name", "bin/dir/file"}, {"data", "through the link"}},
    })));
    EXPECT_EQ(error.rfind("the update package could not be unpacked: ", 0), 0u) << error;
    // bin/dir leads back to bin, so a write that followed the link would end up here.
    EXPECT_FALSE(fs::exists(dest_ / "bin/file"));
}

TEST_F(UnpackPackageTest, RefusesDamagedArchives) {
    test::make_package(archive_, json::array({{{"name", "bin/quorvel"}, {"data", std::string(100'000, 'z')}}}));
    std::string bytes = test::read_bytes(archive_);
    // The first case keeps the ten bytes of the fixed gzip header, so the data still looks like
    // gzip and breaks only further in. The second loses its latter half.
    const struct {
        const char * what;
        std::string bytes;
    } cases[] = {
        {"corrupt gzip", bytes.substr(0, 10) + std::string(bytes.size() - 10, '\x55')},
        {"cut short", bytes.substr(0, bytes.size() / 2)},
        {"not an archive", "plain text, not a package"},
    };
    for (const auto & c : cases) {
        test::write_bytes(archive_, c.bytes);
        const std::string error = error_of(unpack_package(archive_, dest_));
        EXPECT_EQ(error.rfind("the update package could not be unpacked: ", 0), 0u) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace quorvel
