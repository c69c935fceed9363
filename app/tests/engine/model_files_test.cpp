#include "engine/model_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

constexpr const char * kQ4 = "parakeet-tdt-0.6b-v3-Q4_K_M.gguf";
constexpr const char * kQ8 = "parakeet-tdt-0.6b-v3-Q8_0.gguf";

TEST(ModelFilesTest, FoldersInSearchOrder) {
    EXPECT_EQ(
        detail::model_folders(fs::path("/env"), fs::path("/data/Quorvel/models"), fs::path("/opt/q/bin")),
        (std::vector<fs::path>{"/env", "/data/Quorvel/models", "/opt/q/bin/models", "/opt/q/share/quorvel/models"}));
    // Folders that cannot be determined are left out, the others keep their order.
    EXPECT_EQ(detail::model_folders(std::nullopt, std::nullopt, fs::path("/usr/bin")),
              (std::vector<fs::path>{"/usr/bin/models", "/usr/share/quorvel/models"}));
    EXPECT_EQ(detail::model_folders(fs::path(""), fs::path("/m"), std::nullopt), (std::vector<fs::path>{"", "/m"}));
}

TEST(ModelFilesTest, FirstRegularFileWins) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    for (const auto & f : {a, b, c}) fs::create_directory(f);
    const std::vector<fs::path> folders{a, b, c};

    // A later folder's file is found; an earlier one takes over once it has the file too.
    write_bytes(c / kQ4, "c");
    EXPECT_EQ(detail::resolve_model_in("parakeet", folders).value(), c / kQ4);
    write_bytes(b / kQ4, "b");
    EXPECT_EQ(detail::resolve_model_in("parakeet", folders).value(), b / kQ4);

    // A folder named like the file is passed over; a link to a regular file counts, a dangling
    // one does not.
    fs::create_directory(a / kQ4);
    EXPECT_EQ(detail::resolve_model_in("parakeet", folders).value(), b / kQ4);
    fs::create_symlink(dir.path() / "nowhere", a / kQ8);
    write_bytes(c / kQ8, "c");
    EXPECT_EQ(detail::resolve_model_in("parakeet-q8", folders).value(), c / kQ8);
    fs::remove(a / kQ8);
    fs::create_symlink(c / kQ8, a / kQ8);
    EXPECT_EQ(detail::resolve_model_in("parakeet-q8", folders).value(), a / kQ8);
}

TEST(ModelFilesTest, Failures) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    fs::create_directory(a);
    write_bytes(a / kQ8, "q8");
    // Only the 8-bit file: the default id lists every candidate in order, the q8 id finds it.
    const auto missing = detail::resolve_model_in("parakeet", {a, b});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "model not found: " + (a / kQ4).string() + "; " + (b / kQ4).string());
    EXPECT_EQ(detail::resolve_model_in("parakeet-q8", {a, b}).value(), a / kQ8);
    EXPECT_EQ(detail::resolve_model_in("large-v3", {}).error(), "model not found: ");

    const auto unknown = resolve_model("Parakeet");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown model id: Parakeet");
}

// The environment variable and the data folder, as the program sees them (the data folder is
// decided once per process, so each case runs in a child).
TEST(ModelFilesTest, EnvironmentFolderAndDataFolder) {
    TempDir dir;
    const fs::path env = dir.path() / "env", data = dir.path() / "xdg", models = data / "Quorvel" / "models";
    fs::create_directories(env);
    fs::create_directories(models);
    write_bytes(env / kQ4, "env");
    write_bytes(models / kQ4, "data");
    const fs::path out = dir.path() / "out";
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();

    const struct {
        const char * name;
        std::optional<std::string> model_dir, xdg_data_home, home;
        std::string expected;  // the path found, or the failure message
    } cases[] = {
        {"environment wins", env.string(), data.string(), std::nullopt, (env / kQ4).string()},
        {"data folder next", std::nullopt, data.string(), std::nullopt, (models / kQ4).string()},
        {"invalid UTF-8 is skipped", env.string() + "\xff", data.string(), std::nullopt, (models / kQ4).string()},
        {"empty names the current folder", "", data.string(), std::nullopt, kQ4},
        {"no data folder", dir.path() / "none", std::nullopt, std::nullopt,
         "model not found: " + (dir.path() / "none" / kQ4).string() + "; " + (exe_dir / "models" / kQ4).string() +
             "; " + (exe_dir.parent_path() / "share/quorvel/models" / kQ4).string()},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_isolated(
            {{"TAMSIK_MODEL_DIR", c.model_dir}, {"XDG_DATA_HOME", c.xdg_data_home}, {"HOME", c.home}}, [&] {
                if (chdir(env.c_str()) != 0) return 2;
                const auto found = resolve_model("parakeet");
                write_bytes(out, found.ok() ? found->string() : found.error());
                return 0;
            });
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(read_bytes(out), c.expected);
        EXPECT_FALSE(fs::exists(dir.path() / "none"));  // nothing is created while looking
    }
}

}  // namespace
}  // namespace quorvel
