/*
 * Checks that a save replaces a file completely or leaves the old one in place. New contents go to
 * a temporary beside the target, which is written, synced, closed and renamed over it, and then
 * the folder is synced. Most tests save in a fresh folder and look at the bytes, the mode, the
 * error text and any leftover temporary. The detail overload takes a hook called at each step:
 * returning an errno value makes that step fail, returning 0 lets it go on, and the hook can also
 * record the order or end the process.
 */
#include "fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// The last extension gives way to .json.tmp, so a.b.c becomes a.b.json.tmp, while a name with no
// extension, or only a leading dot, is kept whole. Files in one folder that differ only in their
// extension therefore share a temporary: history.json and history.jsonl both map to
// history.json.tmp.
TEST(AtomicFileTest, TemporaryNameBesideTarget) {
    const struct {
        const char *target, *temp;
    } cases[] = {
        {"/d/config.json", "/d/config.json.tmp"},    {"/d/stats.json", "/d/stats.json.tmp"},
        {"/d/history.jsonl", "/d/history.json.tmp"}, {"/d/settings", "/d/settings.json.tmp"},
        {"/d/.config", "/d/.config.json.tmp"},       {"/d/a.b.c", "/d/a.b.json.tmp"},
        {"config.json", "config.json.tmp"},
    };
    for (const auto & c : cases) EXPECT_EQ(atomic_temp_path(c.target), fs::path(c.temp)) << c.target;
}

TEST(AtomicFileTest, ReplacesTargetWithExactBytes) {
    TempDir dir;
    const fs::path target = dir.path() / "stats.json";
    // Longer than the new contents, so a save that wrote over the file without shortening it would
    // leave a visible tail.
    write_bytes(target, "old contents that are longer than the new ones");
    // The explicit length keeps the bytes after the embedded zero, where a plain C string would
    // end.
    const std::string contents("{\n  \"a\": 1\n}\0tail\xff", 19);
    ASSERT_TRUE(save_file_atomic(target, contents).ok());
    EXPECT_EQ(read_bytes(target), contents);
    EXPECT_FALSE(fs::exists(dir.path() / "stats.json.tmp"));

    // A name without an extension is written through name.json.tmp, and a fresh target is made.
    const fs::path bare = dir.path() / "settings";
    ASSERT_TRUE(save_file_atomic(bare, "x").ok());
    EXPECT_EQ(read_bytes(bare), "x");
    // Exactly stats.json and settings remain, so neither save left a temporary behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A secret stays the user's own, and a shared file the user's to change, whatever the umask: also
// when a failed save left a temporary that anyone could write, and when the file replaced was.
TEST(AtomicFileTest, ModeHoldsWhateverTheUmaskAndEarlierFiles) {
    using fs::perms;
    const struct {
        const char * name;
        Status (*save)(const fs::path &, std::string_view);
        perms expected;
    } cases[] = {
        {"private", save_private_file_atomic, perms::owner_read | perms::owner_write},
        {"readable", save_readable_file_atomic,
         perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
    };
    for (const auto & c : cases) {
        TempDir dir;
        const fs::path target = dir.path() / "token";
        // With a umask of 0 nothing is masked out, so tight permissions can only come from the
        // save itself. The umask belongs to the whole process and is restored before the
        // assertions, because a failing ASSERT returns from the test at once.
        const mode_t old_mask = ::umask(0);
        write_bytes(atomic_temp_path(target), "stale");
        // Both the stale temporary and the old target are open to everyone; a save that kept
        // either file's mode would end with 0777 instead of 0600 or 0644.
        fs::permissions(atomic_temp_path(target), perms::all);
        write_bytes(target, "old");
        fs::permissions(target, perms::all);
        const Status saved = c.save(target, "secret");
        ::umask(old_mask);
        ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error();
        EXPECT_EQ(read_bytes(target), "secret") << c.name;
        EXPECT_EQ(fs::status(target).permissions(), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(atomic_temp_path(target))) << c.name;
    }
}

TEST(AtomicFileTest, MissingFolderFailsNamingTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "absent" / "config.json";
    const Status s = save_file_atomic(target, "{}");
    ASSERT_FALSE(s.ok());
    // The message names the target the caller asked for, not the temporary that could not be
    // opened.
    EXPECT_EQ(s.error(), "could not save " + target.string() + ": No such file or directory");
    // A missing parent folder is an error and is not created, unlike in append_history, which
    // makes its folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicFileTest, FailedStepLeavesTargetAndNoTemporary) {
    using detail::SaveStep;
    // The folder sync is left out because it comes after the rename, when the target already has
    // the new contents.
    for (const SaveStep step :
         {SaveStep::kOpen, SaveStep::kWrite, SaveStep::kSync, SaveStep::kClose, SaveStep::kRename}) {
        TempDir dir;
        const fs::path target = dir.path() / "config.json";
        write_bytes(target, "old");
        // The hook fails only the chosen step, with EIO, whose text is the "Input/output error"
        // expected below.
        const Status s = detail::save_file_atomic(target, "new", [&](SaveStep at) { return at == step ? EIO : 0; });
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "could not save " + target.string() + ": Input/output error");
        EXPECT_EQ(read_bytes(target), "old") << static_cast<int>(step);
        EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp")) << static_cast<int>(step);
    }
}

// The folder is synced after the rename, or a power cut could bring the old file back.
TEST(AtomicFileTest, FolderSyncedAfterRename) {
    using detail::SaveStep;
    TempDir dir;
    const fs::path target = dir.path() / "stats.json";
    write_bytes(target, "old");
    std::vector<SaveStep> steps;
    // This hook lets every step pass and only notes the order in which they are reached.
    ASSERT_TRUE(detail::save_file_atomic(target, "new", [&](SaveStep at) {
                    steps.push_back(at);
                    return 0;
                }).ok());
    EXPECT_EQ(steps, (std::vector<SaveStep>{SaveStep::kOpen, SaveStep::kWrite, SaveStep::kSync, SaveStep::kClose,
                                            SaveStep::kRename, SaveStep::kSyncFolder}));

    // A failed folder sync is reported: the new contents are in place but not yet safe.
    const Status s =
        detail::save_file_atomic(target, "newer", [](SaveStep at) { return at == SaveStep::kSyncFolder ? EIO : 0; });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "could not save " + target.string() + ": Input/output error");
    // An error from a save therefore does not always mean that the old contents are still there.
    EXPECT_EQ(read_bytes(target), "newer");
    EXPECT_FALSE(fs::exists(dir.path() / "stats.json.tmp"));

    // A relative target syncs the working folder.
    const fs::path cwd = fs::current_path();
    // A bare file name has an empty parent path, so this covers a target without a folder part.
    // The working folder is shared by the whole process and is put back before the assertion can
    // leave the test.
    fs::current_path(dir.path());
    const Status relative = save_file_atomic("config.json", "{}");
    fs::current_path(cwd);
    ASSERT_TRUE(relative.ok()) << relative.error();
    EXPECT_EQ(read_bytes(dir.path() / "config.json"), "{}");
}

TEST(AtomicFileTest, TemporaryPathTakenByFolder) {
    TempDir dir;
    const fs::path target = dir.path() / "history.jsonl";
    write_bytes(target, "old\n");
    // The temporary for history.jsonl is history.json.tmp, so a folder of that name makes the save
    // fail before the target is touched.
    fs::create_directory(dir.path() / "history.json.tmp");
    const Status s = save_file_atomic(target, "new\n");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "could not save " + target.string() + ": Is a directory");
    EXPECT_EQ(read_bytes(target), "old\n");
}

TEST(AtomicFileTest, CrashBeforeRenameKeepsOldFile) {
    TempDir dir;
    const fs::path target = dir.path() / "config.json";
    write_bytes(target, "old");
    // The process dies after the new contents reached the disk but before the rename.
    const auto child = sornak::test::run_isolated({}, [&] {
        (void)detail::save_file_atomic(target, "new", [](detail::SaveStep at) {
            // _exit runs no destructors or exit handlers, so the temporary stays behind as it
            // would after a real crash.
            if (at == detail::SaveStep::kRename) _exit(7);
            return 0;
        });
        return 0;
    });
    // Code 7 proves that the hook was reached at the rename; a save that ran to its end would give
    // 0.
    ASSERT_EQ(child.exit_code, 7) << child.output;
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(read_bytes(dir.path() / "config.json.tmp"), "new");
    // The leftover temporary file does not stand in the way of the next save.
    ASSERT_TRUE(save_file_atomic(target, "newer").ok());
    EXPECT_EQ(read_bytes(target), "newer");
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
}

}  // namespace
}  // namespace quorvel
