/*
 * Replaces an installed program folder with a staged one through swap_in, and works out from an
 * executable's path through program_of which folder belongs to the program. The swap tests share a
 * fixture that lays out an old and a new folder in a temporary directory, then check the disk and
 * the error text after success and after failure.
 */
#include "update/installed_program.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

class SwapInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder_ / "bin");
        write_bytes(folder_ / "bin/quorvel", "old");
        fs::create_directories(staged_ / "bin");
        write_bytes(staged_ / "bin/quorvel", "new");
    }

    // Declared before the paths, because members are initialised in this order and each path is
    // built from dir_.
    sornak::test::TempDir dir_;
    fs::path folder_ = dir_.path() / "Quorvel";
    fs::path staged_ = dir_.path() / ".Quorvel.update";
    fs::path previous_ = dir_.path() / ".Quorvel.previous";
};

TEST_F(SwapInTest, NewFolderTakesThePlaceOfTheOld) {
    // A filled folder at previous_ must not block the swap, and it has to be gone afterwards.
    fs::create_directories(previous_ / "left over");
    ASSERT_TRUE(swap_in(staged_, folder_, previous_).ok());
    EXPECT_EQ(read_bytes(folder_ / "bin/quorvel"), "new");
    EXPECT_FALSE(fs::exists(staged_));
    EXPECT_FALSE(fs::exists(previous_));
}

TEST_F(SwapInTest, FailureLeavesTheOldFolderInPlace) {
    // Without a staged folder the new version can't be moved in, so the old folder must be found
    // under its own name again, with nothing left at previous_.
    fs::remove_all(staged_);
    const Status s = swap_in(staged_, folder_, previous_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("could not move the new version into " + folder_.string() + ": ", 0), 0u) << s.error();
    EXPECT_EQ(read_bytes(folder_ / "bin/quorvel"), "old");
    EXPECT_FALSE(fs::exists(previous_));

    // With no installed folder the swap fails one step earlier, at moving it aside, so the error
    // names that step.
    fs::remove_all(folder_);
    const Status missing = swap_in(staged_, folder_, previous_);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("could not move " + folder_.string() + " aside: ", 0), 0u) << missing.error();
}

TEST(InstalledProgramTest, OnlyAFolderOfItsOwn) {
    const struct {
        const char * exe;
        std::optional<std::pair<const char *, const char *>> want;
    } cases[] = {
        {"/home/u/.local/opt/Quorvel/bin/quorvel", {{"/home/u/.local/opt/Quorvel", "bin/quorvel"}}},
        {"/opt/quorvel-0.3/quorvel", {{"/opt/quorvel-0.3", "quorvel"}}},
        {"/usr/bin/quorvel", std::nullopt},
        {"/usr/local/bin/quorvel", std::nullopt},
        {"/home/u/build/app/quorvel", std::nullopt},
        {"quorvel/bin/quorvel", std::nullopt},
    };
    for (const auto & c : cases) {
        const auto program = program_of(c.exe);
        ASSERT_EQ(program.has_value(), c.want.has_value()) << c.exe;
        // Both sides are empty here, so there is nothing to compare or dereference.
        if (!program) continue;
        EXPECT_EQ(program->folder, c.want->first) << c.exe;
        EXPECT_EQ(program->executable, c.want->second) << c.exe;
    }
}

}  // namespace
}  // namespace quorvel
