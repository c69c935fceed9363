/*
 * Checks how settings are read: the built-in defaults, loading a file, merging it over the
 * defaults, and the two views built on that, config_snapshot and config_state. A missing file
 * counts as an empty configuration, while a damaged one is an error that config_state passes on
 * and config_snapshot hides behind the defaults. Key order matters throughout, so several checks
 * compare dumped text or key positions rather than values alone.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/numpy_ref.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using sornak::test::TempDir;
using test::read_bytes;
using test::ScopedEnv;
using test::write_bytes;

TEST(ConfigDefaultsTest, KeysTypesAndValuesInOrder) {
    // The order of these 25 keys is part of the contract: merged results keep it, and the merge
    // test below counts positions in it. A new default shifts those numbers.
    EXPECT_EQ(default_config().dump(),
              R"({"model":"small","hotkey":"f9","autotype":true,"device":"auto","compute_type":"float16",)"
              R"("language":"en","samplerate":16000,"vocabulary":["GitHub","PyTorch"],)"
              R"("replacements":{"git hub":"GitHub","py torch":"PyTorch"},"strip_fillers":true,)"
              R"("filler_words":["um","umm","uh","uhh","erm"],"sound_cues":true,"toggle_mode":false,)"
              R"("history_max":200,"app_profiles":{},"enhance_mode":"off","enhance_endpoint":"",)"
              R"("enhance_model":"","hud":true,"hud_idle_visible":true,"hud_idle_hide_s":8,"theme":"tamsik",)"
              R"("scheme":"dark","onboarded":false,"hold_keys":["fn","right_option"]})");
}

// A missing file loads as an object, but an existing empty file is a parse error at column 1.
// Valid JSON that is not an object is refused as well, with its own message.
TEST(ConfigFileTest, LoadOutcomes) {
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    const std::string p = file.string();
    const struct {
        std::optional<std::string> contents;  // nullopt: no file
        std::string error_prefix;             // empty: loads
    } cases[] = {
        {std::nullopt, ""},
        {"{\"hud\": false}", ""},
        {"  {}  \n", ""},
        {"{\"hud\": \"\xff\"}", "could not read " + p + ": stream did not contain valid UTF-8"},
        {"{\"hud\": fals}", p + " is not valid JSON: parse error at line 1, column "},
        {"", p + " is not valid JSON: parse error at line 1, column 1"},
        {"{\"a\": 1,}", p + " is not valid JSON: "},
        {"{\"samplerate\": 1e400}", p + " is not valid JSON: number overflow parsing '1e400'"},
        {"[1, 2]", p + " is not a JSON object"},
        {"\"text\"", p + " is not a JSON object"},
    };
    for (const auto & c : cases) {
        std::error_code ec;
        // Clears the previous row's file, so that a row without contents meets no file wherever it
        // stands in the table.
        fs::remove(file, ec);
        if (c.contents) write_bytes(file, *c.contents);
        const auto loaded = load_config_file(file);
        const std::string label = c.contents.value_or("(missing)");
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(loaded.ok()) << label << ": " << loaded.error();
            EXPECT_TRUE(loaded->is_object());
        } else {
            ASSERT_FALSE(loaded.ok()) << label;
            // Only the start is compared, because some rows leave the parser's exact column or
            // wording open. An error shorter than the prefix still fails, since substr then
            // returns the shorter text.
            EXPECT_EQ(loaded.error().substr(0, c.error_prefix.size()), c.error_prefix) << loaded.error();
        }
    }
    fs::remove(file);
    // A folder at the file's path must be reported as a read failure, not taken for a missing
    // file.
    fs::create_directory(file);
    const auto folder = load_config_file(file);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "could not read " + p + ": Is a directory");
}

TEST(ConfigFileTest, MergeKeepsDefaultPositionsAndAppendsOthers) {
    // Two keys are known and two are not. "zeta" comes before "alpha" so that sorting the extra
    // keys by name would show up.
    const AppConfig file = AppConfig::parse(R"({"zeta": 1, "hud": "not a bool", "alpha": [2], "model": "big"})");
    const AppConfig merged = merge_config(file);
    std::vector<std::string> keys;
    for (const auto & [k, v] : merged.items()) keys.push_back(k);
    // 25 defaults plus the two unknown keys; "model" and "hud" replace values in place and add
    // nothing.
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_EQ(keys[0], "model");
    EXPECT_EQ(merged["model"], "big");
    EXPECT_EQ(keys[18], "hud");
    EXPECT_EQ(merged["hud"], "not a bool");  // taken as it is; each reader applies its own fallback
    EXPECT_EQ(keys[25], "zeta");
    EXPECT_EQ(keys[26], "alpha");
}

TEST(ConfigFileTest, SnapshotAndStateFollowTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "sub" / "my.json";
    fs::create_directory(dir.path() / "sub");
    // Points config_path at the test's own file, which config_state and config_snapshot then read.
    // It has to be set before either is called.
    ScopedEnv env("TAMSIK_CONFIG", file.string());
    EXPECT_EQ(config_path(), file);

    auto state = config_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(
        state->dump(),
        AppConfig(
            {{"path", file.string()}, {"exists", false}, {"config", default_config()}, {"defaults", default_config()}})
            .dump());

    write_bytes(file, R"({"theme": "linear-precision", "mine": true})");
    // The file was written after the first read, so this passes only if the file is read again and
    // no earlier result is kept.
    EXPECT_EQ(config_snapshot()["theme"], "linear-precision");
    EXPECT_EQ(config_snapshot()["mine"], true);
    state = config_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ((*state)["exists"], true);
    EXPECT_EQ((*state)["config"]["theme"], "linear-precision");
    // The defaults stay free of the file's values even when "config" has taken them over.
    EXPECT_EQ((*state)["defaults"]["theme"], "tamsik");

    // A file broken by hand: readers get the defaults, config_get reports the error.
    write_bytes(file, "{\"theme\": ");
    EXPECT_EQ(config_snapshot(), default_config());
    state = config_state();
    ASSERT_FALSE(state.ok());
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(state.error().rfind(file.string() + " is not valid JSON: ", 0), 0u) << state.error();
}

}  // namespace
}  // namespace quorvel
