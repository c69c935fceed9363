#include "config/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_file.h"
#include "support/files.h"
#include "support/isolated.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::run_isolated;
using sornak::test::TempDir;
using test::read_bytes;
using test::write_bytes;

// Runs the data-folder choice in a child (it logs to standard error) and answers its output.
std::string choose_in_child(const fs::path & base, fs::path & chosen) {
    const fs::path answer = base / "answer";
    const auto r = run_isolated({}, [&] {
        write_bytes(answer, detail::init_app_data_dir(base).string());
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    chosen = read_bytes(answer);
    fs::remove(answer);
    return r.output;
}

TEST(DataDirTest, OlderFolderMovedOnlyWhenAlone) {
    TempDir dir;
    const fs::path base = dir.path();
    const fs::path current = base / "Quorvel", older = base / "Tamsik";
    fs::path chosen;

    // Neither: the new folder is chosen and not yet created.
    EXPECT_EQ(choose_in_child(base, chosen), "");
    EXPECT_EQ(chosen, current);
    EXPECT_FALSE(fs::exists(current));

    // Only the older one: moved into place with its contents, and logged.
    fs::create_directory(older);
    write_bytes(older / "history.jsonl", "line\n");
    EXPECT_EQ(choose_in_child(base, chosen), "[quorvel] moved Tamsik data to " + current.string() + "\n");
    EXPECT_EQ(chosen, current);
    EXPECT_FALSE(fs::exists(older));
    EXPECT_EQ(read_bytes(current / "history.jsonl"), "line\n");

    // Both: the new one is used and the older one left untouched.
    fs::create_directory(older);
    write_bytes(older / "stats.json", "{}");
    EXPECT_EQ(choose_in_child(base, chosen), "");
    EXPECT_EQ(chosen, current);
    EXPECT_EQ(read_bytes(older / "stats.json"), "{}");
    EXPECT_FALSE(fs::exists(current / "stats.json"));
}

TEST(DataDirTest, OlderPathThatIsNoFolderIsLeftAlone) {
    TempDir dir;
    write_bytes(dir.path() / "Tamsik", "a file");
    fs::path chosen;
    EXPECT_EQ(choose_in_child(dir.path(), chosen), "");
    EXPECT_EQ(chosen, dir.path() / "Quorvel");
    EXPECT_EQ(read_bytes(dir.path() / "Tamsik"), "a file");
}

TEST(DataDirTest, FailedMoveKeepsUsingOlderFolder) {
    TempDir dir;
    const fs::path older = dir.path() / "Tamsik";
    fs::create_directory(older);
    // A dangling link where the new folder would go: nothing exists there, yet a folder cannot
    // be renamed over it.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "Quorvel");
    fs::path chosen;
    EXPECT_EQ(choose_in_child(dir.path(), chosen),
              "[quorvel] could not move Tamsik data (Not a directory); using " + older.string() + "\n");
    EXPECT_EQ(chosen, older);
    EXPECT_TRUE(fs::is_directory(older));
}

// The environment decides the folder once per process; config_path creates it.
TEST(DataDirTest, EnvironmentAndOncePerProcess) {
    TempDir dir;
    const std::string home = (dir.path() / "home").string(), xdg = (dir.path() / "xdg").string();
    const struct {
        std::optional<std::string> xdg_data_home, home;
        std::string expected_config;  // config_path() in that environment
    } cases[] = {
        {xdg, home, xdg + "/Quorvel/config.json"},
        {std::nullopt, home, home + "/.local/share/Quorvel/config.json"},
        {"relative/dir", home, home + "/.local/share/Quorvel/config.json"},
        {std::nullopt, std::nullopt, ""},  // beside the executable
    };
    for (const auto & c : cases) {
        const fs::path out = dir.path() / "out";
        const auto r =
            run_isolated({{"XDG_DATA_HOME", c.xdg_data_home}, {"HOME", c.home}, {"TAMSIK_CONFIG", std::nullopt}}, [&] {
                const std::string first = config_path().string();
                // Later changes of the environment do not move the data folder.
                setenv("XDG_DATA_HOME", "/elsewhere", 1);
                setenv("HOME", "/elsewhere", 1);
                if (config_path().string() != first) return 3;
                write_bytes(out, first);
                return 0;
            });
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const fs::path got = read_bytes(out);
        if (c.expected_config.empty()) {
            EXPECT_EQ(got, fs::read_symlink("/proc/self/exe").parent_path() / "config.json");
        } else {
            EXPECT_EQ(got, fs::path(c.expected_config));
            EXPECT_TRUE(fs::is_directory(got.parent_path())) << got;
        }
        fs::remove_all(dir.path() / "xdg");
        fs::remove_all(dir.path() / "home");
    }
}

TEST(DataDirTest, ConfigEnvironmentVariableWins) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const auto r = run_isolated({{"XDG_DATA_HOME", dir.path().string()}, {"TAMSIK_CONFIG", "rel/other.json"}}, [&] {
        write_bytes(out, config_path().string());
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_bytes(out), "rel/other.json");
    EXPECT_FALSE(fs::exists(dir.path() / "Quorvel"));  // the data folder was not even chosen
}

}  // namespace
}  // namespace quorvel
